#include "gui/main_window.h"

#include "gui/main_window_internal.h"
#include "runtime/errors.h"
#include "runtime/text.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHeaderView>
#include <QIcon>
#include <QLineEdit>
#include <QListWidget>
#include <QStackedWidget>
#include <QStyle>
#include <QTreeWidget>
#include <strings.h>

namespace tw {

namespace {

// Compares names as people read them: runs of digits by their value,
// everything else case-insensitively (QCollator's numeric mode needs ICU
// and a locale, which a plain session may lack).
int natural_compare(const QString &a, const QString &b) {
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            qsizetype ei = i, ej = j;
            while (ei < a.size() && a[ei].isDigit())
                ei++;
            while (ej < b.size() && b[ej].isDigit())
                ej++;
            // Leading zeros do not count; then the longer number is larger.
            qsizetype si = i, sj = j;
            while (si < ei - 1 && a[si] == u'0')
                si++;
            while (sj < ej - 1 && b[sj] == u'0')
                sj++;
            if (ei - si != ej - sj)
                return ei - si < ej - sj ? -1 : 1;
            for (; si < ei; si++, sj++)
                if (a[si] != b[sj])
                    return a[si] < b[sj] ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        const QChar ca = a[i].toCaseFolded(), cb = b[j].toCaseFolded();
        if (ca != cb)
            return ca < cb ? -1 : 1;
        i++;
        j++;
    }
    if (i < a.size() || j < b.size())
        return i < a.size() ? 1 : -1;
    return QString::compare(a, b);
}

} // namespace

// "1.5 GiB" and the like, in the locale's number format.
QString byte_size_text(int64_t bytes) {
    // Binary units with their IEC names ("48.0 MiB"), as sizes are asked
    // in MiB.
    return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeIecFormat);
}

// The filesystem's name of a checked container ("exFAT", "NTFS"), from the
// probe's line ("Superfloppy exFAT Backup Boot Sector verified @ LBA 12",
// "MBR Partition 1 @ LBA 2048: FAT32 (...)"). The line itself belongs in
// the details: in the list it would crowd out the names. Empty when not
// checked.
QString filesystem_name(const JsonValue *info) {
    if (!json_get_bool(info, engine_wire::kVerified, false))
        return QString();
    const QString line = qs(json_get_string(info, engine_wire::kFilesystem, ""));
    struct Name {
        const char *needle;
        const char *name;
        bool word; // a word to translate rather than a name
    };
    static const Name kNames[] = {
        {"exFAT", "exFAT", false},
        {"NTFS", "NTFS", false},
        {"FAT32", "FAT32", false},
        {"FAT16", "FAT", false},
        {"FAT12", "FAT", false},
        {"APFS", "APFS", false},
        {"ISO 9660", "ISO 9660", false},
        {"Ext2/3/4", "ext2/3/4", false},
        {"zero-block", QT_TRANSLATE_NOOP("tw::MainWindow", "Empty"), true},
        {"GPT", QT_TRANSLATE_NOOP("tw::MainWindow", "Partitioned"), true},
    };
    for (const Name &n : kNames)
        if (line.contains(QLatin1String(n.needle), Qt::CaseInsensitive))
            return n.word ? MainWindow::tr(n.name) : QString::fromLatin1(n.name);
    return line.isEmpty() ? QString() : MainWindow::tr("Other");
}

// ---- Library ----

JsonValue *MainWindow::entry_by_id(const std::string &id) const {
    return library_find_id(&library_, id);
}

void MainWindow::save_library() {
    if (library_.read_only)
        return;
    if (int rc = library_save(&library_); rc != 0)
        show_error(tr("Library Could Not Be Saved"), qs(error_text(rc)));
}

void MainWindow::record(const QString &file_name, const QString &message, bool succeeded,
                        const QString &path) {
    recent_.push_front(RecentOperation{file_name, message, succeeded, path});
    while (recent_.size() > kRecentLimit)
        recent_.pop_back();
    rebuild_recent();
}

const JsonValue *MainWindow::session_for_path(const char *path) const {
    for (const JsonValue *s = json_first(sessions_); s != nullptr; s = json_next(s))
        if (paths_equal(json_get_string(s, session_wire::kPath, ""), path))
            return s;
    return nullptr;
}

const JsonValue *MainWindow::selected_entry() const {
    return selected_id_.isEmpty() ? nullptr : entry_by_id(selected_id_.toStdString());
}

void MainWindow::select_entry(const QString &id) {
    selected_id_ = id;
    list_signature_.clear();
    refresh();
}

void MainWindow::set_filter(LibraryFilter filter) {
    filter_ = filter;
    if (filters_->currentRow() != static_cast<int>(filter))
        filters_->setCurrentRow(static_cast<int>(filter));
    retitle();
    request_refresh();
}

void MainWindow::set_search(const QString &text) {
    search_box_->setText(text);
}

Activity *MainWindow::activity_for_entry(const std::string &entry_id) const {
    for (const auto &[id, activity] : activities_)
        if (strcasecmp(activity->entry_id.c_str(), entry_id.c_str()) == 0)
            return activity.get();
    return nullptr;
}

int MainWindow::activity_id_for_entry(const std::string &entry_id) const {
    const Activity *a = activity_for_entry(entry_id);
    return a != nullptr ? a->id : 0;
}

bool MainWindow::needs_attention(const JsonValue *entry) const {
    if (json_has(entry, library_file::kLastError, JsonKind::String) ||
        entry_info_flag(entry, engine_wire::kRecoveryRequired))
        return true;
    const JsonValue *session = session_for_path(entry_path(entry));
    return session != nullptr &&
           qs(json_get_string(session, session_wire::kPhase, "")) != session_wire::kPhaseMounted;
}

QString MainWindow::status_text(const JsonValue *entry) const {
    if (const Activity *a = activity_for_entry(entry_id(entry)))
        return a->text;
    const JsonValue *session = session_for_path(entry_path(entry));
    if (session != nullptr &&
        qs(json_get_string(session, session_wire::kPhase, "")) == session_wire::kPhaseMounted)
        return json_get_bool(session, session_wire::kWritable, false) ? tr("Mounted read-write")
                                                                      : tr("Mounted read-only");
    if (session != nullptr || entry_info_flag(entry, engine_wire::kRecoveryRequired))
        return tr("Recovery needed");
    if (json_has(entry, library_file::kLastError, JsonKind::String))
        return tr("Needs attention");
    if (entry_info_flag(entry, engine_wire::kVerified))
        return tr("Checked");
    return tr("Not checked");
}

std::vector<JsonValue *> MainWindow::shown_entries() const {
    std::vector<JsonValue *> shown;
    for (JsonValue *e = json_first(library_entries(&library_)); e != nullptr; e = json_next(e)) {
        if (filter_ == LibraryFilter::Favorites &&
            !json_get_bool(e, library_file::kFavorite, false))
            continue;
        if (filter_ == LibraryFilter::NeedsAttention && !needs_attention(e))
            continue;
        if (!search_.isEmpty() && !qs(entry_file_name(e)).contains(search_, Qt::CaseInsensitive))
            continue;
        shown.push_back(e);
    }
    // File names in the order people expect: case-insensitive, digits by
    // their value ("disk 2" before "disk 10").
    std::stable_sort(shown.begin(), shown.end(), [](const JsonValue *a, const JsonValue *b) {
        return natural_compare(qs(entry_file_name(a)), qs(entry_file_name(b))) < 0;
    });
    return shown;
}

QStringList MainWindow::shown_names() const {
    QStringList names;
    for (int i = 0; i < list_->topLevelItemCount(); i++)
        names << list_->topLevelItem(i)->text(0);
    return names;
}

// ---- The list ----

void MainWindow::rebuild_list() {
    const std::vector<JsonValue *> shown = shown_entries();
    QString signature;
    for (const JsonValue *e : shown) {
        const JsonValue *info = entry_info(e);
        signature += QStringLiteral("%1|%2|%3|%4|%5|%6;")
                         .arg(qs(entry_id(e)))
                         .arg(json_get_bool(e, library_file::kFavorite, false) ? 1 : 0)
                         .arg(qs(entry_path(e)))
                         .arg(json_get_int(info, engine_wire::kSize, -1))
                         .arg(qs(json_get_string(info, engine_wire::kFilesystem, "")))
                         .arg(status_text(e));
    }
    // The list; the empty library; an empty Needs Attention, which says
    // what would be shown there.
    list_stack_->setCurrentIndex(library_size(&library_) == 0                                ? 1
                                 : shown.empty() && filter_ == LibraryFilter::NeedsAttention ? 2
                                                                                             : 0);
    if (signature == list_signature_)
        return;
    list_signature_ = signature;
    const QIcon disk = style()->standardIcon(QStyle::SP_DriveHDIcon);
    const QIcon cd = style()->standardIcon(QStyle::SP_DriveCDIcon);
    QSignalBlocker block(list_);
    list_->clear();
    QTreeWidgetItem *selected = nullptr;
    for (const JsonValue *e : shown) {
        const JsonValue *info = entry_info(e);
        QString name = qs(entry_file_name(e));
        if (json_get_bool(e, library_file::kFavorite, false))
            name += QStringLiteral(" ★");
        const int64_t size = json_get_int(info, engine_wire::kSize, -1);
        auto *item = new QTreeWidgetItem(list_, {name, size >= 0 ? byte_size_text(size) : QString(),
                                                 status_text(e), filesystem_name(info)});
        item->setIcon(0, json_get_bool(info, engine_wire::kIsCd, false) ? cd : disk);
        item->setToolTip(0, qs(entry_path(e)));
        item->setData(0, Qt::UserRole, qs(entry_id(e)));
        if (qs(entry_id(e)).compare(selected_id_, Qt::CaseInsensitive) == 0)
            selected = item;
    }
    if (selected != nullptr) {
        list_->setCurrentItem(selected);
        list_->scrollToItem(selected);
    }
    fit_columns();
}

void MainWindow::fit_columns() {
    // The names keep the room their texts need; the other columns get
    // theirs from what is left, and elide when that is not enough.
    QHeaderView *header = list_->header();
    const int available = list_->viewport()->width();
    // What each column's texts need, as the view measures them (with the
    // headers' whole titles).
    const QString titles[4] = {tr("Name"), tr("Size"), tr("Status"), tr("Filesystem")};
    for (int column = 0; column < 4; column++) {
        list_->headerItem()->setText(column, titles[column]);
        list_->headerItem()->setToolTip(column, QString());
    }
    header->resizeSections(QHeaderView::ResizeToContents);
    int need[4];
    for (int column = 0; column < 4; column++)
        need[column] = header->sectionSize(column);
    const int others = need[1] + need[2] + need[3];
    if (need[0] + others <= available) {
        header->resizeSection(1, need[1]);
        header->resizeSection(2, need[2]);
        header->resizeSection(3, need[3]);
        header->resizeSection(0, available - others);
        return;
    }
    // Short of room, the status (the longest text) elides first, then the
    // filesystem, then the size, each down to a few characters.
    const int left = std::max(available - need[0], 0);
    int width[4] = {need[0], need[1], need[2], need[3]};
    int deficit = others - left;
    for (const int column : {2, 3, 1}) {
        const int least = std::min(width[column], column == 1 ? 24 : 48);
        const int taken = std::min(deficit, width[column] - least);
        width[column] -= taken;
        deficit -= taken;
    }
    // The header clips a title that does not fit: an elided one shows that
    // it was cut, and its tooltip gives it whole.
    const QFontMetrics metrics(header->font());
    const int margins = 2 * header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
    for (int column = 1; column < 4; column++) {
        header->resizeSection(column, width[column]);
        if (width[column] >= need[column])
            continue;
        list_->headerItem()->setText(
            column, metrics.elidedText(titles[column], Qt::ElideRight, width[column] - margins));
        list_->headerItem()->setToolTip(column, titles[column]);
    }
    header->resizeSection(0, need[0]);
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event) {
    if (watched == list_->viewport() && event->type() == QEvent::Resize)
        fit_columns();
    return QMainWindow::eventFilter(watched, event);
}

} // namespace tw
