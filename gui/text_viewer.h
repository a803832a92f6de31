// A window that shows a text document: the important information and
// licenses, the manual. Read-only, selectable, searchable with the
// keyboard; one window per title, raised again when asked twice.
#pragma once

#include <QString>

class QWidget;

namespace tw {

// Shows `text` in a viewer titled `title` (object name "textViewer").
void text_viewer_show(QWidget *parent, const QString &title, const QString &text);

// The "Important Information and Licenses" document: the installed copy
// (share/doc/tarnwick/IMPORTANT-INFORMATION.txt beside the program's
// folder), else the copy built into the program.
QString important_information_text();

} // namespace tw
