#include "gui/engine_texts.h"

#include "protocol/engine.h"

#include <QCoreApplication>

namespace tw {

namespace {

// The sentences as the programs write them; each is also its own key in the
// catalogue.
constexpr const char *kContext = "tw::EngineTexts";
constexpr const char *kCancelled = QT_TRANSLATE_NOOP("tw::EngineTexts", "Operation cancelled.");
constexpr const char *kKnown[] = {
    kCancelled,
    QT_TRANSLATE_NOOP("tw::EngineTexts",
                      "Operation cancelled. Original kept. If a new file exists, verify it before "
                      "using it."),
    QT_TRANSLATE_NOOP("tw::EngineTexts", "Credentials could not be checked."),
    QT_TRANSLATE_NOOP("tw::EngineTexts",
                      "The password, cipher, or system key did not match a supported filesystem. "
                      "The container may also be damaged."),
    QT_TRANSLATE_NOOP("tw::EngineTexts", "An I/O error occurred while checking the container."),
    QT_TRANSLATE_NOOP("tw::EngineTexts",
                      "An unfinished conversion or partial copy was detected. Container access is "
                      "blocked."),
    QT_TRANSLATE_NOOP("tw::EngineTexts",
                      "The container is in use by a mount or another operation."),
    QT_TRANSLATE_NOOP("tw::EngineTexts", "The container is in use by another mount or operation."),
    QT_TRANSLATE_NOOP("tw::EngineTexts",
                      "This container already has a session, possibly through another filename."),
    QT_TRANSLATE_NOOP("tw::EngineTexts", "Select an existing regular container file."),
    QT_TRANSLATE_NOOP("tw::EngineTexts", "Select a regular container file owned by your account."),
    QT_TRANSLATE_NOOP("tw::EngineTexts",
                      "This container does not support write access on Linux. Mount it read-only."),
    QT_TRANSLATE_NOOP("tw::EngineTexts",
                      "This volume has an unfinished write session. Mount it read-only, or use "
                      "Check and Repair, before writing again."),
    QT_TRANSLATE_NOOP("tw::EngineTexts",
                      "CD images can be checked, copied and exported on Linux, but not mounted "
                      "yet."),
    QT_TRANSLATE_NOOP("tw::EngineTexts",
                      "A recovery checkpoint is damaged. Create a verified encrypted copy before "
                      "mounting. The original stays unchanged."),
};

} // namespace

QString engine_text(std::string_view code, std::string_view message) {
    for (const char *known : kKnown)
        if (message == known)
            return QCoreApplication::translate(kContext, known);
    // A cancellation says so in the window's words whatever the program
    // added to it.
    if (code == engine_wire::kCodeCancelled && message.empty())
        return QCoreApplication::translate(kContext, kCancelled);
    return QString::fromUtf8(message.data(), static_cast<qsizetype>(message.size()));
}

QString engine_text(std::string_view message) {
    return engine_text({}, message);
}

} // namespace tw
