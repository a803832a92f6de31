// What the files of the library window (gui/main_window*.cpp) share: the
// records of the background operations and a few text helpers. Nothing else
// includes it.
#pragma once

#include "gui/main_window.h"
#include "protocol/engine.h"
#include "protocol/library.h"
#include "protocol/session.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <string>
#include <thread>

namespace tw {

struct GuiShell {
    MainWindow *window;
};

struct Activity {
    int id = 0;
    std::string entry_id; // a library entry, or a pseudo id
    JobKind kind = JobKind::Inspect;
    bool existing_entry = true; // progress texts of an existing container
    QString text;
    double fraction = -1;
    bool cancellable = true;
    EngineRunContext ctx;
    std::thread thread;
    MainWindow *window = nullptr;
    // Kept for the result: the container and the output of the operation.
    std::string path;
    std::string output;
    std::string label; // the new entry's file name for creations
};

struct JobResult {
    int rc = 0;
    ClientOutcome out;
    QStringList lines;           // unmount-all failures
    bool remaining = false;      // unmount-all: something is still mounted
    JsonValue *status = nullptr; // a status object that came with the result
    ~JobResult() { json_free(status); }
};

// A finished job, as the handlers of its kind see it (MainWindow::finish_job).
struct FinishedJob {
    Activity *activity;
    JobResult *result;
    JsonValue *entry; // the activity's library entry; null when there is none
    QString name;     // the container's file name
    bool ok;          // the operation succeeded
    QString message;  // its failure, in the window's language
    bool cancelled;   // it stopped because it was cancelled
};

// The pseudo entry ids of activities that belong to no container.
inline constexpr char kImportRecoverId[] = "import-recover";
inline constexpr char kLoginId[] = "login";
inline constexpr char kServiceId[] = "service";
inline constexpr char kCreationPrefix[] = "create:";

inline QString qs(const char *text) {
    return QString::fromUtf8(text);
}
inline QString qs(const std::string &text) {
    return QString::fromStdString(text);
}

inline QString file_name_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return qs(slash == std::string::npos ? path : path.substr(slash + 1));
}

// "1.5 GiB" and the like, in the locale's number format.
QString byte_size_text(int64_t bytes);

// The filesystem's name of a checked container ("exFAT", "NTFS"), from the
// probe's line ("Superfloppy exFAT Backup Boot Sector verified @ LBA 12",
// "MBR Partition 1 @ LBA 2048: FAT32 (...)"). The line itself belongs in
// the details: in the list it would crowd out the names. Empty when not
// checked.
QString filesystem_name(const JsonValue *info);

} // namespace tw
