// The frame of every dialog: the wheel scrolls a form instead of changing
// the control under the pointer, the first empty password field takes the
// keyboard, and cipher choices come in the order of their worth with the
// note of one that protects nothing in the warning colour.
#include "gui/dialogs/dialog_support.h"
#include "gui/dialogs/form_dialog.h"
#include "gui/password/password_panel.h"
#include "gui/tests/support/qt_environment.h"

#include <QApplication>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QWheelEvent>
#include <gtest/gtest.h>

namespace tw {
namespace {

void settle() {
    for (int i = 0; i < 20; i++)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
}

// One notch of the wheel over `widget`, rolled towards the user.
void roll(QWidget *widget) {
    const QPointF local(widget->width() / 2.0, widget->height() / 2.0);
    QWheelEvent event(local, widget->mapToGlobal(local), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(widget, &event);
}

struct Rows {
    std::function<void(FormDialog *)> build;
};

void build_rows(FormDialog *dialog, void *state) {
    static_cast<Rows *>(state)->build(dialog);
}
const FormCallbacks kCallbacks = {build_rows, nullptr, nullptr, nullptr};

TEST(FormDialogTest, TheWheelScrollsTheFormUnlessTheControlHasTheFocus) {
    QComboBox *combo = nullptr;
    QSpinBox *spin = nullptr;
    Rows rows{[&](FormDialog *d) {
        for (int i = 0; i < 25; i++)
            d->add_text(QStringLiteral("A row that makes the form taller than its window."));
        combo = d->add_combo(QStringLiteral("Cipher"));
        combo->addItems({QStringLiteral("AES-256-XTS"), QStringLiteral("XChaCha20"),
                         QStringLiteral("SSE1"), QStringLiteral("XOR")});
        spin = new QSpinBox;
        spin->setRange(1, 128);
        spin->setValue(24);
        d->add_widget(spin);
        for (int i = 0; i < 25; i++)
            d->add_text(QStringLiteral("More rows below the choices."));
    }};
    FormDialog dialog(nullptr, QStringLiteral("Form"), QStringLiteral("OK"), &kCallbacks, &rows);
    dialog.show();
    settle();
    QScrollBar *bar = dialog.findChild<QScrollArea *>()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    struct Case {
        QWidget *control;
        std::function<int()> value;
    };
    const Case cases[] = {{combo, [&] { return combo->currentIndex(); }},
                          {spin, [&] { return spin->value(); }}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.control->metaObject()->className());
        dialog.ok_button()->setFocus();
        bar->setValue(bar->maximum() / 2);
        const int before = c.value(), scrolled = bar->value();
        roll(c.control);
        settle();
        // Unfocused: the form moves, the choice stays, the focus stays.
        EXPECT_EQ(c.value(), before);
        EXPECT_GT(bar->value(), scrolled);
        EXPECT_FALSE(c.control->hasFocus());
        // Focused (a click or Tab): the wheel changes it as usual.
        c.control->setFocus();
        settle();
        ASSERT_TRUE(c.control->hasFocus());
        const int at = bar->value();
        roll(c.control);
        settle();
        EXPECT_NE(c.value(), before);
        EXPECT_EQ(bar->value(), at);
    }
}

TEST(FormDialogTest, TheFirstEmptyPasswordFieldHasTheFocus) {
    struct Case {
        const char *name;
        bool filled_first; // the first password field already holds text
        const char *expected;
    };
    const Case cases[] = {
        {"password first", false, "password"},
        {"first filled: the panel's new password", true, "newPassword"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rows rows{[&](FormDialog *d) {
            d->add_title(QStringLiteral("Change Password"));
            QLineEdit *password = d->add_password(QStringLiteral("Current Password"));
            password->setObjectName(QStringLiteral("password"));
            if (c.filled_first)
                password->setText(QStringLiteral("typed"));
            d->add_widget(new PasswordPanel);
            d->begin_advanced();
            d->add_password(QStringLiteral("Custom System Key"))
                ->setObjectName(QStringLiteral("systemKey"));
            d->end_advanced();
        }};
        FormDialog dialog(nullptr, QStringLiteral("Form"), QStringLiteral("OK"), &kCallbacks,
                          &rows);
        dialog.show();
        dialog.activateWindow();
        settle();
        ASSERT_NE(dialog.focusWidget(), nullptr);
        EXPECT_EQ(dialog.focusWidget()->objectName().toStdString(), c.expected);
    }
}

TEST(FormDialogTest, TheWindowFitsItsRowsWithinTheScreenAndKeepsItsButtonsOnIt) {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    struct Case {
        const char *name;
        int rows_at_first; // rows shown when the dialog opens
        int rows_later;    // rows that appear while it is open
    };
    const Case cases[] = {
        {"rows that appear later grow the window", 4, 6},
        {"more than the screen holds scrolls inside it", 4, 80},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QList<QLabel *> later;
        Rows rows{[&](FormDialog *d) {
            for (int i = 0; i < c.rows_at_first; i++)
                d->add_text(QStringLiteral("A row of the form."));
            for (int i = 0; i < c.rows_later; i++) {
                QLabel *label = d->add_note(QString());
                later << label;
            }
        }};
        FormDialog dialog(nullptr, QStringLiteral("Form"), QStringLiteral("OK"), &kCallbacks,
                          &rows);
        dialog.show();
        settle();
        for (QLabel *label : later)
            FormDialog::set_note(label, QStringLiteral("A line that appears while it is open."));
        settle();
        QScrollBar *bar = dialog.findChild<QScrollArea *>()->verticalScrollBar();
        const bool fits = c.rows_later < 20;
        EXPECT_EQ(bar->maximum() > 0, !fits) << bar->maximum();
        // The window and its buttons stay within the screen's free area.
        EXPECT_LE(dialog.frameGeometry().height(), area.height());
        const QPoint ok = dialog.ok_button()->mapToGlobal(QPoint(0, dialog.ok_button()->height()));
        EXPECT_LE(ok.y(), area.bottom() + 1);
        EXPECT_GE(dialog.frameGeometry().top(), area.top());
    }
}

TEST(FormDialogTest, CiphersComeInTheOrderOfTheirWorth) {
    // The engine's order, as creation-options lists them.
    JsonValue *options = json_parse_text(
        R"({"algorithm":9,"ciphers":[{"algorithm":1,"cipher":"SSE1","passwordLimit":4096},)"
        R"({"algorithm":8,"cipher":"XOR","passwordLimit":4096},)"
        R"({"algorithm":9,"cipher":"AES-256-XTS","passwordLimit":4096},)"
        R"({"algorithm":10,"cipher":"XChaCha20","passwordLimit":4096}]})");
    ASSERT_NE(options, nullptr);
    QComboBox combo;
    cipher_combo_fill(&combo, options, QStringLiteral("Automatic"), 9);
    QStringList names;
    for (int i = 0; i < combo.count(); i++)
        names << combo.itemText(i);
    EXPECT_EQ(names.join(u'|').toStdString(), "Automatic|AES-256-XTS|XChaCha20|SSE1|XOR");
    EXPECT_EQ(cipher_combo_value(&combo), 9u);
    json_free(options);

    // Only the cipher that protects nothing is a warning.
    for (const char *name : {"AES-256-XTS", "XChaCha20", "SSE1", "XOR"})
        EXPECT_EQ(cipher_note_is_warning(QString::fromLatin1(name)), std::string(name) == "XOR")
            << name;
    QLabel note;
    const QColor plain = note.palette().color(QPalette::WindowText);
    FormDialog::set_note(&note, cipher_note(QStringLiteral("XOR")), NoteStyle::Warning);
    EXPECT_NE(note.palette().color(QPalette::WindowText), plain);
    const QColor warning = note.palette().color(QPalette::WindowText);
    FormDialog::set_note(&note, cipher_note(QStringLiteral("AES-256-XTS")), NoteStyle::Plain);
    EXPECT_NE(note.palette().color(QPalette::WindowText), warning);
}

} // namespace
} // namespace tw
