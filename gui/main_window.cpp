// The library window: its construction, its widgets and what they show, and
// the shell functions the dialogs call. The other concerns live beside it:
// main_window_startup.cpp (start, opening paths, closing), _library (the
// library and its list), _details (the details pane), _help (documents,
// About, the file manager), _jobs (starting background operations, the
// session poll), _results (what finished operations change).

#include "gui/main_window.h"

#include "gui/autostart.h"
#include "gui/dialogs/dialog_support.h"
#include "gui/main_window_internal.h"
#include "gui/wheel_guard.h"
#include "platform/folders.h"

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSessionManager>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace tw {

MainWindow::MainWindow(QWidget *parent, const std::string &library_path, const GuiBackend &backend)
    : QMainWindow(parent), backend_(backend) {
    shell_ = new GuiShell{this};
    sessions_ = json_new(JsonKind::Array);
    std::string path = library_path;
    if (path.empty() && user_folder(library_file::kFileName, &path) != 0)
        path.clear();
    if (path.empty()) {
        // Without a user root nothing can be saved: the library stays empty
        // and read-only for this run.
        library_load(&library_, "/nonexistent/library.json");
        library_.read_only = true;
        library_.state = LibraryLoadState::Damaged;
    } else {
        library_load(&library_, path);
    }

    setObjectName(QStringLiteral("TarnwickLibrary"));
    setWindowIcon(QIcon(QStringLiteral(":/icons/tarnwick.svg")));
    setAcceptDrops(true);
    wheel_guard_install();
    build_menus();
    build_toolbar();
    build_body();
    // 1120 × 710 at most, within the screen's work area; Qt scales for DPI.
    QSize size(1120, 710);
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        size = size.boundedTo(area.size());
        setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size, area));
    } else {
        resize(size);
    }
    setMinimumSize(QSize(960, 560).boundedTo(size));
    retitle();
    refresh();
    // The desktop session ends: the tray icon goes and the program exits
    // (mounts stay, as on any quit). Refusing to close here would hold up
    // the sign-out.
    connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager &) {
        quitting_ = true;
        quit_when_idle_ = true;
        if (tray_ != nullptr)
            tray_->hide();
        QTimer::singleShot(0, this, [this]() {
            if (activities_.empty())
                quit_now();
        });
    });
}

MainWindow::~MainWindow() {
    {
        std::lock_guard lock(poll_mutex_);
        poll_stop_ = true;
    }
    poll_wake_.notify_all();
    if (poll_thread_.joinable())
        poll_thread_.join();
    for (auto &[id, activity] : activities_) {
        engine_cancel(&activity->ctx);
        if (activity->thread.joinable())
            activity->thread.join();
    }
    activities_.clear();
    json_free(sessions_);
    json_free(creation_options_);
    delete shell_;
}

void MainWindow::build_menus() {
    build_file_menu();
    build_container_menu();
    QMenu *help = menuBar()->addMenu(tr("&Help"));
    help->addAction(tr("Manual"), this, &MainWindow::show_manual)
        ->setShortcut(QKeySequence::HelpContents);
    help->addAction(tr("Important Information and Licenses"), this,
                    &MainWindow::show_important_information);
    help->addSeparator();
    help->addAction(tr("About Tarnwick"), this, &MainWindow::show_about);

    refresh_action_ = new QAction(tr("Refresh"), this);
    refresh_action_->setShortcut(QKeySequence(Qt::Key_F5));
    connect(refresh_action_, &QAction::triggered, this, &MainWindow::refresh_now);
    addAction(refresh_action_);

    message_sink_ = [this](const QString &title, const QString &text) {
        if (isVisible() || tray_ == nullptr || !tray_->isVisible()) {
            QWidget *owner = QApplication::activeModalWidget();
            message_box_run(owner != nullptr ? owner : this,
                            message_is_error_ ? QMessageBox::Critical : QMessageBox::Information,
                            title, text);
        } else {
            tray_->showMessage(title, text,
                               message_is_error_ ? QSystemTrayIcon::Critical
                                                 : QSystemTrayIcon::Information);
        }
    };
    open_sink_ = [this](const QString &path) { open_in_file_manager(path); };
}

void MainWindow::build_file_menu() {
    QMenu *file = menuBar()->addMenu(tr("&File"));
    new_action_ = file->addAction(tr("New Container…"), this,
                                  [this]() { dialog_new_container(this, shell_); });
    new_action_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
    image_action_ = file->addAction(tr("Image Removable Device…"), this,
                                    [this]() { dialog_image_device(this, shell_); });
    import_action_ = file->addAction(tr("Import from VeraCrypt…"), this,
                                     [this]() { dialog_import_veracrypt(this, shell_); });
    open_action_ = file->addAction(tr("Open Containers…"), this, [this]() {
        const QStringList files =
            open_chooser_
                ? open_chooser_(dialog_start_folder())
                : QFileDialog::getOpenFileNames(this, tr("Open Containers"), dialog_start_folder(),
                                                tr("ZCX containers (*.zcx);;All files (*)"));
        if (!files.isEmpty())
            dialog_remember_folder(files.constFirst());
        std::vector<std::string> paths;
        for (const QString &f : files)
            paths.push_back(f.toStdString());
        open_paths(paths);
    });
    open_action_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    file->addSeparator();
    settings_action_ = file->addAction(tr("Settings…"), this, [this]() {
        settings_open_ = true;
        update_actions();
        dialog_settings(this, shell_);
        settings_open_ = false;
        update_actions();
    });
    file->addAction(tr("Important Information, Data Safety and Liability (English)"), this,
                    &MainWindow::show_important_information);
    file->addSeparator();
    file->addAction(tr("Quit Tarnwick"), this, &MainWindow::request_quit)
        ->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
}

void MainWindow::build_container_menu() {
    container_menu_ = menuBar()->addMenu(tr("&Container"));
    struct Item {
        OperationKind kind;
        const char *text;
        QKeySequence key;
    };
    const Item items[] = {
        {OperationKind::Mount, QT_TR_NOOP("Mount…"),
         QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_M)},
        {OperationKind::CheckCredentials, QT_TR_NOOP("Check Credentials…"),
         QKeySequence(Qt::CTRL | Qt::Key_K)},
        {OperationKind::ChangePassword, QT_TR_NOOP("Change Password…"), QKeySequence()},
        {OperationKind::Convert, QT_TR_NOOP("Convert Copy…"), QKeySequence()},
        {OperationKind::Replace, QT_TR_NOOP("Re-encrypt at Same Path…"), QKeySequence()},
        {OperationKind::Export, QT_TR_NOOP("Export Decrypted Image…"),
         QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_E)},
        {OperationKind::CheckAndRepair, QT_TR_NOOP("Check and Repair Filesystem…"), QKeySequence()},
    };
    for (const Item &item : items) {
        QAction *action = new QAction(tr(item.text), this);
        action->setShortcut(item.key);
        const OperationKind kind = item.kind;
        connect(action, &QAction::triggered, this, [this, kind]() { run_operation(kind); });
        operation_actions_[static_cast<int>(kind)] = action;
        if (kind == OperationKind::Mount) {
            container_menu_->addAction(action);
            unmount_action_ = container_menu_->addAction(tr("Unmount"), this, [this]() {
                if (const JsonValue *e = selected_entry())
                    unmount_entry(e);
            });
            unmount_action_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_U));
        } else {
            container_menu_->addAction(action);
        }
        if (kind == OperationKind::Replace) {
            recover_action_ = container_menu_->addAction(tr("Recover Replacement"), this, [this]() {
                if (const JsonValue *e = selected_entry())
                    recover_replacement(e);
            });
        }
    }
    container_menu_->addSeparator();
    show_action_ = container_menu_->addAction(tr("Show in File Manager"), this, [this]() {
        if (const JsonValue *e = selected_entry())
            open_sink_(QFileInfo(qs(entry_path(e))).absolutePath());
    });
}

void MainWindow::build_toolbar() {
    QToolBar *bar = addToolBar(tr("Toolbar"));
    bar->setObjectName(QStringLiteral("toolbar"));
    bar->setMovable(false);
    bar->setToolButtonStyle(Qt::ToolButtonTextOnly);
    bar->addAction(new_action_);
    QAction *open = bar->addAction(tr("Open"));
    connect(open, &QAction::triggered, open_action_, &QAction::trigger);
    bar->addAction(refresh_action_);
    operations_toggle_ = bar->addAction(tr("Operations"));
    operations_toggle_->setCheckable(true);
    inspector_toggle_ = bar->addAction(tr("Inspector"));
    inspector_toggle_->setCheckable(true);
    inspector_toggle_->setChecked(true);
    QWidget *spacer = new QWidget(bar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    bar->addWidget(spacer);
    search_box_ = new QLineEdit(bar);
    search_box_->setPlaceholderText(tr("Search containers"));
    search_box_->setClearButtonEnabled(true);
    search_box_->setMaximumWidth(260);
    bar->addWidget(search_box_);
    connect(search_box_, &QLineEdit::textChanged, this, [this](const QString &text) {
        search_ = text;
        request_refresh();
    });
}

void MainWindow::build_body() {
    auto *split = new QSplitter(Qt::Horizontal, this);

    build_filters(split);

    // Middle: the list (or the empty view) above the recent operations.
    auto *middle = new QSplitter(Qt::Vertical, split);
    list_stack_ = new QStackedWidget(middle);
    build_list();
    build_empty_views();
    build_recent_pane(middle);

    // Right: the details pane.
    auto *scroll = new QScrollArea(split);
    scroll->setWidgetResizable(true);
    scroll->setMinimumWidth(300);
    // The pane's texts wrap to its width; it only ever scrolls down.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    details_ = new QWidget(scroll);
    details_layout_ = new QVBoxLayout(details_);
    scroll->setWidget(details_);
    details_pane_ = scroll;
    connect(inspector_toggle_, &QAction::toggled, scroll, &QWidget::setVisible);

    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 3);
    split->setStretchFactor(2, 2);
    split->setSizes({200, 560, 360});
    setCentralWidget(split);

    count_label_ = new QLabel(statusBar());
    statusBar()->addWidget(count_label_);
    service_label_ = new QToolButton(statusBar());
    service_label_->setAutoRaise(true);
    statusBar()->addWidget(service_label_);
    connect(service_label_, &QToolButton::clicked, this, [this]() {
        if (service_update_available_ && service_reached_ && service_warning_.isEmpty())
            settings_action_->trigger();
    });
}

// Left: filters and captions.
void MainWindow::build_filters(QSplitter *split) {
    auto *left = new QWidget(split);
    auto *left_layout = new QVBoxLayout(left);
    filters_ = new QListWidget(left);
    filters_->addItems({tr("All Containers"), tr("Favorites"), tr("Needs Attention")});
    filters_->setCurrentRow(0);
    filters_->setFrameShape(QFrame::NoFrame);
    filters_->setMaximumWidth(220);
    connect(filters_, &QListWidget::currentRowChanged, this, [this](int row) {
        if (row >= 0)
            set_filter(static_cast<LibraryFilter>(row));
    });
    left_layout->addWidget(filters_, 1);
    auto *caption = new QLabel(tr("Local by design"), left);
    QFont bold = caption->font();
    bold.setBold(true);
    caption->setFont(bold);
    left_layout->addWidget(caption);
    auto *caption_note = new QLabel(tr("Your containers stay on this computer."), left);
    caption_note->setWordWrap(true);
    left_layout->addWidget(caption_note);
    left->setMaximumWidth(230);
}

// The containers: their columns, selection, activation and context menu.
void MainWindow::build_list() {
    list_ = new QTreeWidget(list_stack_);
    list_->setHeaderLabels({tr("Name"), tr("Size"), tr("Status"), tr("Filesystem")});
    list_->setRootIsDecorated(false);
    list_->setUniformRowHeights(true);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    // The columns are sized by fit_columns: the names never shrink below
    // their texts, the others fit theirs while there is room.
    list_->setObjectName(QStringLiteral("containers"));
    list_->header()->setStretchLastSection(false);
    list_->header()->setSectionResizeMode(QHeaderView::Interactive);
    list_->setTextElideMode(Qt::ElideRight);
    // A header narrowed by fit_columns shows that it was cut.
    list_->header()->setTextElideMode(Qt::ElideRight);
    list_->viewport()->installEventFilter(this);
    // Room between the columns' texts.
    list_->setStyleSheet(QStringLiteral("QTreeView::item { padding-right: 14px; }"));
    connect(list_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem *item) {
        if (item != nullptr)
            selected_id_ = item->data(0, Qt::UserRole).toString();
        request_refresh();
    });
    connect(list_, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem *) {
        const JsonValue *e = selected_entry();
        if (e == nullptr)
            return;
        const JsonValue *session = session_for_path(entry_path(e));
        if (session != nullptr &&
            qs(json_get_string(session, session_wire::kPhase, "")) == session_wire::kPhaseMounted)
            open_sink_(qs(json_get_string(session, session_wire::kMountPoint, "")));
        else
            run_operation(OperationKind::Mount);
    });
    connect(list_, &QTreeWidget::customContextMenuRequested, this, &MainWindow::show_list_menu);
    list_stack_->addWidget(list_);
}

// The context menu of a container in the list.
void MainWindow::show_list_menu(const QPoint &at) {
    const JsonValue *e = selected_entry();
    if (e == nullptr)
        return;
    QMenu menu(this);
    const JsonValue *session = session_for_path(entry_path(e));
    const std::string id = entry_id(e);
    if (session != nullptr) {
        const QString phase = qs(json_get_string(session, session_wire::kPhase, ""));
        if (phase == session_wire::kPhaseMounted)
            menu.addAction(tr("Open in File Manager"), this, [this, session]() {
                open_sink_(qs(json_get_string(session, session_wire::kMountPoint, "")));
            });
        QAction *action =
            menu.addAction(phase == session_wire::kPhaseMounted       ? tr("Unmount")
                           : phase == session_wire::kPhaseWriteFailed ? tr("Dismiss Write Error")
                                                                      : tr("Retry Cleanup"),
                           this, [this, id]() {
                               if (const JsonValue *entry = entry_by_id(id))
                                   unmount_entry(entry);
                           });
        action->setEnabled(activity_for_entry(id) == nullptr && !quitting_);
    } else {
        menu.addAction(operation_actions_[static_cast<int>(OperationKind::Mount)]);
    }
    for (auto &[kind, action] : operation_actions_)
        if (kind != static_cast<int>(OperationKind::Mount))
            menu.addAction(action);
    if (entry_info_flag(e, engine_wire::kRecoveryRequired) &&
        !entry_info_flag(e, engine_wire::kRecoveryCopyAvailable) &&
        !entry_info_flag(e, engine_wire::kWriteSessionRecovery))
        menu.addAction(recover_action_);
    menu.addSeparator();
    menu.addAction(json_get_bool(e, library_file::kFavorite, false) ? tr("Remove Favorite")
                                                                    : tr("Add Favorite"),
                   this,
                   [this, id]() {
                       if (const JsonValue *entry = entry_by_id(id))
                           toggle_favorite(entry);
                   })
        ->setEnabled(!library_.read_only);
    menu.addAction(show_action_);
    menu.addAction(tr("Remove from Library"), this,
                   [this, id]() {
                       if (const JsonValue *entry = entry_by_id(id))
                           remove_entry(entry);
                   })
        ->setEnabled(!library_.read_only && session == nullptr &&
                     activity_for_entry(id) == nullptr);
    menu.exec(list_->viewport()->mapToGlobal(at));
}

// The empty library, and an empty Needs Attention.
void MainWindow::build_empty_views() {
    auto *empty = new QWidget(list_stack_);
    auto *empty_layout = new QVBoxLayout(empty);
    empty_layout->addStretch(1);
    auto *empty_title = new QLabel(tr("Your Containers"), empty);
    QFont title_font = empty_title->font();
    title_font.setPointSizeF(title_font.pointSizeF() * 1.6);
    title_font.setBold(true);
    empty_title->setFont(title_font);
    empty_title->setAlignment(Qt::AlignCenter);
    empty_layout->addWidget(empty_title);
    auto *empty_text = new QLabel(
        tr("Open a ZCX container to mount it and browse its files in the file manager."), empty);
    empty_text->setAlignment(Qt::AlignCenter);
    empty_text->setWordWrap(true);
    // A short line reads better than one across the whole list.
    empty_text->setMaximumWidth(440);
    auto *text_row = new QHBoxLayout();
    text_row->addStretch(1);
    text_row->addWidget(empty_text, 4);
    text_row->addStretch(1);
    empty_layout->addLayout(text_row);
    auto *buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto *empty_new = new QPushButton(tr("New Container…"), empty);
    connect(empty_new, &QPushButton::clicked, new_action_, &QAction::trigger);
    auto *empty_open = new QPushButton(tr("Open Containers…"), empty);
    connect(empty_open, &QPushButton::clicked, open_action_, &QAction::trigger);
    buttons->addWidget(empty_new);
    buttons->addWidget(empty_open);
    buttons->addStretch(1);
    empty_layout->addLayout(buttons);
    empty_layout->addStretch(2);
    list_stack_->addWidget(empty);

    auto *calm = new QWidget(list_stack_);
    auto *calm_layout = new QVBoxLayout(calm);
    calm_layout->addStretch(1);
    auto *calm_text = new QLabel(
        tr("Nothing needs attention. Containers appear here when an operation on them failed, "
           "a recovery is unfinished, or a mount needs cleaning up."),
        calm);
    calm_text->setObjectName(QStringLiteral("nothingNeedsAttention"));
    calm_text->setAlignment(Qt::AlignCenter);
    calm_text->setWordWrap(true);
    calm_text->setMaximumWidth(440);
    auto *calm_row = new QHBoxLayout();
    calm_row->addStretch(1);
    calm_row->addWidget(calm_text, 4);
    calm_row->addStretch(1);
    calm_layout->addLayout(calm_row);
    calm_layout->addStretch(2);
    list_stack_->addWidget(calm);
}

// Recent operations, below the list.
void MainWindow::build_recent_pane(QSplitter *middle) {
    recent_pane_ = new QWidget(middle);
    auto *recent_layout = new QVBoxLayout(recent_pane_);
    recent_layout->setContentsMargins(0, 4, 0, 0);
    auto *recent_head = new QHBoxLayout();
    auto *recent_title = new QLabel(tr("Recent Operations"), recent_pane_);
    QFont bold = recent_title->font();
    bold.setBold(true);
    recent_title->setFont(bold);
    recent_head->addWidget(recent_title);
    recent_head->addStretch(1);
    auto *recent_close = new QToolButton(recent_pane_);
    recent_close->setText(QStringLiteral("✕"));
    recent_close->setAutoRaise(true);
    connect(recent_close, &QToolButton::clicked, operations_toggle_, &QAction::trigger);
    recent_head->addWidget(recent_close);
    recent_layout->addLayout(recent_head);
    recent_list_ = new QTreeWidget(recent_pane_);
    recent_list_->setHeaderHidden(true);
    recent_list_->setColumnCount(2);
    recent_list_->setRootIsDecorated(false);
    recent_list_->header()->setSectionResizeMode(1, QHeaderView::Stretch);
    recent_list_->setColumnWidth(0, 240);
    connect(recent_list_, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem *item) {
        const QString path = item->data(0, Qt::UserRole).toString();
        if (!path.isEmpty())
            open_sink_(QFileInfo(path).absolutePath());
    });
    recent_layout->addWidget(recent_list_);
    recent_pane_->setVisible(false);
    connect(operations_toggle_, &QAction::toggled, recent_pane_, &QWidget::setVisible);
    middle->setStretchFactor(0, 3);
    middle->setStretchFactor(1, 1);
}

void MainWindow::build_tray() {
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;
    tray_ = new QSystemTrayIcon(windowIcon(), this);
    tray_->setToolTip(QStringLiteral("Tarnwick Pro"));
    tray_menu_ = new QMenu(this);
    connect(tray_menu_, &QMenu::aboutToShow, this, &MainWindow::fill_tray_menu);
    fill_tray_menu();
    tray_->setContextMenu(tray_menu_);
    connect(tray_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
                    showNormal();
                    raise();
                    activateWindow();
                }
            });
    tray_->show();
}

void MainWindow::retitle() {
    const QString filter = filter_ == LibraryFilter::Favorites        ? tr("Favorites")
                           : filter_ == LibraryFilter::NeedsAttention ? tr("Needs Attention")
                                                                      : tr("All Containers");
    setWindowTitle(tr("%1 — %2").arg(QStringLiteral("Tarnwick Pro"), filter));
}

void MainWindow::request_refresh() {
    // Requests coalesce: one refresh runs for any number queued.
    if (refresh_pending_)
        return;
    refresh_pending_ = true;
    QTimer::singleShot(0, this, &MainWindow::refresh);
}

void MainWindow::refresh() {
    refresh_pending_ = false;
    rebuild_list();
    rebuild_details();
    update_status_bar();
    update_actions();
}

QString MainWindow::service_status_text() const {
    // Until the first answer nothing is known to be wrong.
    if (!service_warning_.isEmpty())
        return tr("Mount service unavailable");
    if (service_update_available_)
        return tr("Mount service update available");
    return tr("Mount Preview");
}

void MainWindow::update_status_bar() {
    const int count = static_cast<int>(library_size(&library_));
    count_label_->setText(tr("%n containers", nullptr, count));
    service_label_->setText(service_status_text());
    service_label_->setToolTip(service_warning_);
}

bool MainWindow::entry_is_free(const JsonValue *entry) const {
    return entry != nullptr && !library_.read_only && !quitting_ && !restarting_service_ &&
           activity_for_entry(entry_id(entry)) == nullptr &&
           session_for_path(entry_path(entry)) == nullptr;
}

bool MainWindow::entry_allows(const JsonValue *entry, OperationKind kind) const {
    if (!entry_is_free(entry))
        return false;
    const bool recovery = entry_info_flag(entry, engine_wire::kRecoveryRequired);
    switch (kind) {
    case OperationKind::Mount:
        return !recovery || entry_info_flag(entry, engine_wire::kWriteSessionRecovery);
    case OperationKind::CheckAndRepair:
        if (entry_info_flag(entry, engine_wire::kIsCd))
            return false;
        if (entry_info_flag(entry, engine_wire::kVerified) &&
            !entry_info_flag(entry, engine_wire::kWriteSupported))
            return false;
        return !recovery || entry_info_flag(entry, engine_wire::kWriteSessionRecovery);
    case OperationKind::ChangePassword:
    case OperationKind::Replace:
        if (entry_info_flag(entry, engine_wire::kPlaintext))
            return false;
        [[fallthrough]];
    case OperationKind::CheckCredentials:
    case OperationKind::Export:
    case OperationKind::Convert:
        return !recovery || entry_info_flag(entry, engine_wire::kRecoveryCopyAvailable);
    }
    return false;
}

bool MainWindow::can_create() const {
    return !library_.read_only && !quitting_ && !restarting_service_ && !settings_open_;
}

void MainWindow::update_actions() {
    const JsonValue *e = selected_entry();
    for (auto &[kind, action] : operation_actions_)
        action->setEnabled(entry_allows(e, static_cast<OperationKind>(kind)));
    if (QAction *change = operation_actions_[static_cast<int>(OperationKind::ChangePassword)])
        change->setText(entry_info_flag(e, engine_wire::kRecoveryCopyAvailable)
                            ? tr("Create Recovery Copy…")
                            : tr("Change Password…"));
    const JsonValue *session = e != nullptr ? session_for_path(entry_path(e)) : nullptr;
    unmount_action_->setEnabled(session != nullptr && !quitting_ &&
                                activity_for_entry(entry_id(e)) == nullptr);
    recover_action_->setEnabled(entry_is_free(e) &&
                                entry_info_flag(e, engine_wire::kRecoveryRequired) &&
                                !entry_info_flag(e, engine_wire::kRecoveryCopyAvailable) &&
                                !entry_info_flag(e, engine_wire::kWriteSessionRecovery));
    show_action_->setEnabled(e != nullptr);
    const bool can_create =
        !library_.read_only && !quitting_ && !restarting_service_ && !settings_open_;
    new_action_->setEnabled(can_create);
    image_action_->setEnabled(can_create);
    import_action_->setEnabled(can_create);
    open_action_->setEnabled(!library_.read_only);
}

void MainWindow::rebuild_recent() {
    recent_list_->clear();
    size_t shown = 0;
    for (const RecentOperation &r : recent_) {
        if (shown++ == kRecentShown)
            break;
        auto *item = new QTreeWidgetItem(
            recent_list_,
            {(r.succeeded ? QStringLiteral("✔ ") : QStringLiteral("⚠ ")) + r.file_name, r.message});
        item->setData(0, Qt::UserRole, r.path);
        item->setToolTip(1, r.message);
    }
}

void MainWindow::fill_tray_menu() {
    if (tray_menu_ == nullptr)
        return;
    tray_menu_->clear();
    tray_menu_->addAction(tr("Show Tarnwick"), this, [this]() {
        showNormal();
        raise();
        activateWindow();
    });
    tray_menu_->addAction(new_action_);
    tray_menu_->addAction(open_action_);
    // The five entries opened or added last.
    std::vector<const JsonValue *> entries;
    for (const JsonValue *e = json_first(library_entries(&library_)); e != nullptr;
         e = json_next(e))
        entries.push_back(e);
    std::stable_sort(entries.begin(), entries.end(), [](const JsonValue *a, const JsonValue *b) {
        return std::max(json_get_int(a, library_file::kLastOpened, 0),
                        json_get_int(a, library_file::kAdded, 0)) >
               std::max(json_get_int(b, library_file::kLastOpened, 0),
                        json_get_int(b, library_file::kAdded, 0));
    });
    if (!entries.empty())
        tray_menu_->addSeparator();
    for (size_t i = 0; i < entries.size() && i < 5; i++) {
        const QString id = qs(entry_id(entries[i]));
        tray_menu_->addAction(qs(entry_file_name(entries[i])), this, [this, id]() {
            showNormal();
            raise();
            activateWindow();
            set_filter(LibraryFilter::All);
            select_entry(id);
        });
    }
    int count = 0;
    bool separated = false;
    for (const JsonValue *s = json_first(sessions_); s != nullptr && count < 16;
         s = json_next(s), count++) {
        if (!separated) {
            tray_menu_->addSeparator();
            separated = true;
        }
        const QString name = file_name_of(json_get_string(s, session_wire::kPath, ""));
        const QString phase = qs(json_get_string(s, session_wire::kPhase, ""));
        const QString mount_point = qs(json_get_string(s, session_wire::kMountPoint, ""));
        tray_menu_
            ->addAction(tr("%1 · %2").arg(name, tr("Open in File Manager")), this,
                        [this, mount_point]() { open_sink_(mount_point); })
            ->setEnabled(phase == session_wire::kPhaseMounted);
        if (const JsonValue *e =
                library_find_path(&library_, json_get_string(s, session_wire::kPath, ""))) {
            const std::string id = entry_id(e);
            const QString action = phase == session_wire::kPhaseMounted ? tr("Unmount")
                                   : phase == session_wire::kPhaseWriteFailed
                                       ? tr("Dismiss Write Error")
                                       : tr("Retry Cleanup");
            tray_menu_
                ->addAction(tr("%1 · %2").arg(name, action), this,
                            [this, id]() {
                                if (const JsonValue *entry = entry_by_id(id))
                                    unmount_entry(entry);
                            })
                ->setEnabled(activity_for_entry(id) == nullptr && !quitting_);
        }
    }
    tray_menu_->addSeparator();
    tray_menu_->addAction(tr("Unmount All and Quit"), this, &MainWindow::unmount_all_and_quit)
        ->setEnabled(activities_.empty() && !quitting_);
    tray_menu_->addAction(settings_action_);
    tray_menu_->addAction(tr("Quit Tarnwick"), this, &MainWindow::request_quit);
}

// ---- The shell functions ----

int shell_start_creation(GuiShell *shell, std::unique_ptr<CreationJob> job) {
    return shell->window->start_creation(std::move(job));
}
bool shell_activity_state(GuiShell *shell, int activity, ActivityState *out) {
    return shell->window->activity_state(activity, out);
}
void shell_cancel_activity(GuiShell *shell, int activity) {
    shell->window->cancel_activity(activity);
}
int shell_save_preferences(GuiShell *shell, const QString &entry_id, JsonValue *preferences) {
    return shell->window->save_preferences(entry_id, preferences);
}
int shell_forget_password(GuiShell *shell, const QString &entry_id) {
    return shell->window->forget_password(entry_id);
}
int shell_saved_password(GuiShell *shell, const QString &entry_id) {
    return shell->window->saved_password(entry_id);
}
bool shell_launch_at_login_enabled() {
    return autostart_enabled(autostart_program_path());
}
int shell_set_launch_at_login(bool enabled) {
    return autostart_set(autostart_program_path(), enabled);
}
bool shell_service_update_available(GuiShell *shell) {
    return shell->window->service_update_available();
}
bool shell_can_restart_service(GuiShell *shell) {
    return shell->window->can_restart_service() && shell->window->activity_count() == 0 &&
           json_first(shell->window->sessions()) == nullptr;
}
int shell_restart_service(GuiShell *shell, bool quit_after) {
    return shell->window->restart_service(quit_after);
}
const JsonValue *shell_creation_options(GuiShell *shell, QString *error) {
    return shell->window->creation_options(error);
}

} // namespace tw
