// Mounting end to end: the real service (as an unprivileged user) starts the
// real worker, the real broker (root) logs the real initiator service into
// it and mounts the volume under /run/media; the clients talk to the service
// as that user. Runs as root in a private mount namespace with tmpfs over
// /run (so /run/tarnwick and /run/media) and /var/lib.
#include "platform/mounts.h"
#include "runtime/json.h"
#include "runtime/pipes.h"
#include "runtime/texts.h"
#include "session/tests/support/private_keyring.h"
#include "session/tests/support/session_fixtures.h"
#include "session/tests/support/stand_in_logind.h"
#include "session/texts.h"
#include "tests/support/broker_process.h"
#include "tests/support/private_mounts.h"
#include "tests/support/run_as_user.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tw::test {
namespace {

namespace text = session_text;

constexpr uid_t kUser = 65534;
constexpr const char *kHello = "hello from tarnwick\n";

std::vector<std::string> entries_of(const std::string &folder) {
    std::vector<std::string> names;
    if (DIR *d = opendir(folder.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

bool process_running(pid_t pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty())
        return false;
    size_t close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

class MountTest : public ::testing::Test {
  protected:
    static inline std::string skip_reason;
    static inline std::string attach_missing; // why the broker cannot attach, or empty
    static inline BrokerProcess *broker = nullptr;
    static inline std::string dir;  // root's scratch folder
    static inline std::string home; // the user's home, data, runtime and containers

    static void SetUpTestSuite() {
        skip_reason = enter_private_mounts_for_disks();
        if (!skip_reason.empty())
            return;
        char pattern[] = "/tmp/tw-mount-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            skip_reason = "no scratch folder";
            return;
        }
        dir = pattern;
        chmod(dir.c_str(), 0755);
        home = dir + "/home";
        shell("mkdir -p '" + home + "/runtime' && chmod 700 '" + home + "' '" + home +
              "/runtime' && chown -R " + std::to_string(kUser) + ":" + std::to_string(kUser) +
              " '" + home + "'");
        broker = new BrokerProcess;
        if (!broker->start()) {
            skip_reason = "the broker did not start";
            return;
        }
        // The broker of this tree may not attach yet.
        std::string reply = broker_request(R"({"action":"attach","version":1})", kUser);
        if (reply.find("not available") != std::string::npos)
            attach_missing =
                "the broker answers that attach is not available in this version: " + reply;
    }

    static void TearDownTestSuite() {
        if (broker != nullptr) {
            broker->stop();
            delete broker;
            broker = nullptr;
        }
        pid_t initiator = 0;
        std::string pid_text = read_text("/run/tarnwick/initiator.pid");
        if (!pid_text.empty() && (initiator = static_cast<pid_t>(atoi(pid_text.c_str()))) > 0)
            kill(initiator, SIGTERM);
        if (!dir.empty())
            shell("rm -rf '" + dir + "'");
    }

    void SetUp() override {
        if (!skip_reason.empty())
            GTEST_SKIP() << skip_reason;
        start_service();
    }

    void TearDown() override {
        if (!skip_reason.empty())
            return;
        // Whatever a test left mounted goes through the service first.
        if (service_pid > 0) {
            ParsedReply listed(ask(request_text("list", 1)));
            for (size_t i = 0; i < listed.session_count(); i++)
                ask(request_text("unmount", 1,
                                 "\"sessionID\":\"" +
                                     std::string(json_get_string(listed.session(i), "id", "")) +
                                     "\""));
        }
        stop_service();
        for (const std::string &point : mounts_below("/run/media"))
            umount2(point.c_str(), MNT_DETACH);
        shell("rm -rf '" + home + "/data' '" + home + "'/*.zcx*");
    }

    // Tests that mount a disk need the broker's attach.
    static bool attach_missing_here() { return !attach_missing.empty(); }

    void start_service() {
        service_pid = fork();
        if (service_pid == 0) {
            if (become_user(kUser) != 0)
                _exit(99);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            exec_with_env({std::string(TW_BIN_DIR) + "/tarnwick-service"},
                          {"HOME=" + home, "XDG_DATA_HOME=" + home + "/data",
                           "XDG_RUNTIME_DIR=" + home + "/runtime",
                           "DBUS_SYSTEM_BUS_ADDRESS=" + bus_address});
        }
        for (int i = 0; i < 500; i++) {
            if (!ask(request_text("list", 1)).empty())
                return;
            usleep(10000);
        }
        ADD_FAILURE() << "the service did not answer";
    }

    void stop_service(int signal_number = SIGKILL) {
        if (service_pid > 0) {
            kill(service_pid, signal_number);
            waitpid(service_pid, nullptr, 0);
        }
        service_pid = -1;
    }

    std::string socket() const {
        return home + "/runtime/tarnwick/Tarnwick.Session." + std::to_string(kUser);
    }

    // One request as the user; "" when no reply came.
    std::string ask(const std::string &request) const {
        std::string reply = socket_request_as(kUser, socket(), request, 300000);
        return reply.starts_with("!") ? "" : reply;
    }

    // A copy of the FAT32 container owned by the user.
    std::string container(const std::string &name, int megabytes = 64) {
        std::string image = dir + "/fat32-" + std::to_string(megabytes) + ".img";
        std::string cached = dir + "/fat32-" + std::to_string(megabytes) + ".zcx";
        if (access(cached.c_str(), R_OK) != 0) {
            make_fat32_image(dir, "fat32-" + std::to_string(megabytes) + ".img", megabytes);
            make_salted_container_file(image, cached, kPassword);
        }
        std::string path = home + "/" + name;
        EXPECT_TRUE(shell("cp '" + cached + "' '" + path + "' && chown " + std::to_string(kUser) +
                          ":" + std::to_string(kUser) + " '" + path + "'"));
        return path;
    }

    std::string instance() { return ParsedReply(ask(request_text("list", 1))).instance(); }

    // prepare-mount and mount of one request (version 8); the reply text.
    std::string mount(const std::string &path, const std::string &preferences = "{}",
                      const std::string &password = kPassword, const std::string &more = "") {
        std::string op = new_uuid();
        std::string members = "\"path\":\"" + path + "\",\"preferences\":" + preferences;
        if (!more.empty())
            members += "," + more;
        ParsedReply prepared(ask(request_text("prepare-mount", 8, members, op)));
        if (prepared.ticket().empty())
            return ask(request_text("prepare-mount", 8, members, op));
        last_ticket_request = request_text(
            "mount", 8,
            members + ",\"mountTicket\":\"" + prepared.ticket() + "\",\"serviceInstance\":\"" +
                prepared.instance() + "\",\"credentials\":\"" + credentials_text(password) + "\"",
            op);
        return ask(last_ticket_request);
    }

    std::string unmount(const std::string &id) {
        return ask(request_text("unmount", 1, "\"sessionID\":\"" + id + "\""));
    }

    static std::string session_member(const ParsedReply &reply, const std::string &path,
                                      const char *name) {
        for (size_t i = 0; i < reply.session_count(); i++)
            if (path == json_get_string(reply.session(i), "path", ""))
                return json_get_string(reply.session(i), name, "");
        return "";
    }
    static int64_t session_int(const ParsedReply &reply, const std::string &path,
                               const char *name) {
        for (size_t i = 0; i < reply.session_count(); i++)
            if (path == json_get_string(reply.session(i), "path", ""))
                return json_get_int(reply.session(i), name, 0);
        return 0;
    }

    // Nothing of any mount is left: no session record, no broker record,
    // no mount point, no LUN mount.
    void expect_nothing_left() {
        ParsedReply listed(ask(request_text("list", 1)));
        EXPECT_EQ(0u, listed.session_count());
        EXPECT_TRUE(listed.can_restart());
        for (const std::string &name : entries_of(home + "/data/Tarnwick/run"))
            ADD_FAILURE() << "left in the service's folder: " << name;
        for (const std::string &name : entries_of("/var/lib/tarnwick/broker"))
            ADD_FAILURE() << "left in the broker's folder: " << name;
        for (const std::string &point : mounts_below("/run/media"))
            ADD_FAILURE() << "still mounted: " << point;
        for (const std::string &point : mounts_below("/run/tarnwick/luns"))
            ADD_FAILURE() << "LUN still mounted: " << point;
        // A loop device the initiator bound is gone with its LUN file.
        for (const std::string &loop : entries_of("/sys/block")) {
            std::string backing = read_text("/sys/block/" + loop + "/loop/backing_file");
            // (Other namespaces' LUN files are not found here; a dead one of
            // this namespace answers ENOTCONN.)
            if (backing.find("/run/tarnwick/luns/") != std::string::npos &&
                (access(backing.substr(0, backing.find_last_not_of("\n") + 1).c_str(), F_OK) == 0 ||
                 errno == ENOTCONN))
                ADD_FAILURE() << loop << " still over " << backing;
        }
    }

    // Waits until the service's refresh (at most once a second) reports the
    // session in `phase`; the phase last seen, with its message.
    std::string wait_for_phase(const std::string &path, const std::string &phase,
                               std::string *message) {
        std::string seen;
        for (int i = 0; i < 50; i++) {
            ParsedReply listed(ask(request_text("list", 1)));
            seen = session_member(listed, path, "phase");
            *message = session_member(listed, path, "message");
            if (seen == phase)
                break;
            usleep(200000);
        }
        return seen;
    }

    pid_t service_pid = -1;
    std::string last_ticket_request;
    // The system bus the service looks for logind on.
    std::string bus_address = "unix:path=/nonexistent";
};

TEST_F(MountTest, MountListReadUnmountLeavesNothing) {
    if (attach_missing_here())
        GTEST_SKIP() << attach_missing;
    std::string path = container("plain.zcx");
    ParsedReply mounted(mount(path));
    ASSERT_EQ("", mounted.code()) << mounted.message();
    ASSERT_EQ(1u, mounted.session_count());
    EXPECT_EQ("mounted", session_member(mounted, path, "phase"));
    EXPECT_EQ("FAT32", session_member(mounted, path, "filesystem"));
    EXPECT_EQ("plain", session_member(mounted, path, "explorerName"));
    std::string point = session_member(mounted, path, "mountPoint");
    // The mount point is named after the session's label.
    EXPECT_TRUE(point.starts_with("/run/media/") && point.ends_with("/plain")) << point;
    const std::string first_request = last_ticket_request;
    pid_t worker = static_cast<pid_t>(session_int(mounted, path, "workerPID"));
    EXPECT_TRUE(process_running(worker));
    // The list shows it, and the file reads back.
    ParsedReply listed(ask(request_text("list", 1)));
    EXPECT_EQ(point, session_member(listed, path, "mountPoint"));
    EXPECT_FALSE(listed.can_restart());
    EXPECT_EQ(kHello, read_text(find_file_any_case(point, "hello.txt")));
    // Repeating the mount with its ticket mounts nothing twice.
    ParsedReply again(ask(first_request));
    EXPECT_EQ("", again.code()) << again.message();
    EXPECT_EQ(1u, again.session_count());
    // The same container through a new request is refused.
    ParsedReply twice(mount(path));
    EXPECT_EQ("busy", twice.code());
    EXPECT_EQ(text::kBusy, twice.message());
    // Shutdown leaves a running mount alone.
    ParsedReply shutdown(
        ask(request_text("shutdown", 4, "\"serviceInstance\":\"" + mounted.instance() + "\"")));
    EXPECT_EQ("serviceBusy", shutdown.code());
    EXPECT_EQ(kHello, read_text(find_file_any_case(point, "hello.txt")));

    std::string id = session_member(mounted, path, "id");
    ParsedReply done(unmount(id));
    EXPECT_EQ("", done.code()) << done.message();
    EXPECT_FALSE(process_running(worker));
    expect_nothing_left();
    // The ticket's mount has ended now.
    ParsedReply ended(ask(first_request));
    EXPECT_EQ("mountEnded", ended.code());
}

TEST_F(MountTest, AWrongPasswordAttachesNothing) {
    std::string path = container("wrong.zcx");
    ParsedReply refused(mount(path, "{}", "not the password"));
    EXPECT_EQ("credentials", refused.code()) << refused.message();
    EXPECT_EQ(0u, refused.session_count());
    EXPECT_EQ(R"({"sessions":[],"version":1})",
              broker_request(R"({"action":"list","version":1})", kUser));
    expect_nothing_left();
}

TEST_F(MountTest, TheSeventeenthMountIsRefused) {
    if (attach_missing_here())
        GTEST_SKIP() << attach_missing;
    std::vector<std::string> ids;
    for (int i = 0; i < 16; i++) {
        std::string path = container("many-" + std::to_string(i) + ".zcx", 33);
        ParsedReply mounted(mount(path));
        ASSERT_EQ("", mounted.code()) << i << ": " << mounted.message();
        ids.push_back(session_member(mounted, path, "id"));
    }
    ParsedReply refused(mount(container("many-16.zcx", 33)));
    EXPECT_EQ("limit", refused.code());
    EXPECT_EQ(text::kLimit, refused.message());
    EXPECT_EQ(16u, refused.session_count());
    for (const std::string &id : ids)
        EXPECT_EQ("", ParsedReply(unmount(id)).code());
    expect_nothing_left();
}

TEST_F(MountTest, AKilledWorkerIsReportedAndCleanedUp) {
    if (attach_missing_here())
        GTEST_SKIP() << attach_missing;
    std::string path = container("killed.zcx");
    ParsedReply mounted(mount(path));
    ASSERT_EQ("", mounted.code()) << mounted.message();
    pid_t worker = static_cast<pid_t>(session_int(mounted, path, "workerPID"));
    ASSERT_GT(worker, 0);
    kill(worker, SIGKILL);
    for (int i = 0; i < 200 && process_running(worker); i++)
        usleep(10000);
    usleep(1100000); // the next request refreshes again
    ParsedReply listed(ask(request_text("list", 1)));
    EXPECT_EQ("recoveryRequired", session_member(listed, path, "phase"));
    std::string message = session_member(listed, path, "message");
    EXPECT_TRUE(message == text::kWorkerDied || message == text::kConnectionLost) << message;
    ParsedReply done(unmount(session_member(mounted, path, "id")));
    EXPECT_EQ("", done.code()) << done.message();
    expect_nothing_left();
}

// The processes whose command line names `word` (a mount point, a program).
std::vector<pid_t> processes_naming(const std::string &word) {
    std::vector<pid_t> found;
    for (const std::string &name : entries_of("/proc")) {
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string cmdline = read_text("/proc/" + name + "/cmdline");
        for (char &c : cmdline)
            if (c == '\0')
                c = ' ';
        if (cmdline.find(word) != std::string::npos)
            found.push_back(static_cast<pid_t>(atoi(name.c_str())));
    }
    return found;
}

// kill -9 of the initiator service under a mount: the session needs
// recovery, and its unmount removes what the dead service left (its loop
// device over the dead LUN file and the dead FUSE mount) instead of
// claiming success over them.
TEST_F(MountTest, AKilledInitiatorIsCleanedUpByUnmount) {
    if (attach_missing_here())
        GTEST_SKIP() << attach_missing;
    std::string path = container("initiator.zcx");
    ParsedReply mounted(mount(path));
    ASSERT_EQ("", mounted.code()) << mounted.message();
    pid_t initiator = static_cast<pid_t>(atoi(read_text("/run/tarnwick/initiator.pid").c_str()));
    ASSERT_GT(initiator, 0);
    kill(initiator, SIGKILL);
    for (int i = 0; i < 200 && process_running(initiator); i++)
        usleep(10000);
    ASSERT_FALSE(mounts_below("/run/tarnwick/luns").empty()) << "the dead LUN mount stays";
    std::string message;
    EXPECT_EQ("recoveryRequired", wait_for_phase(path, "recoveryRequired", &message));
    ParsedReply done(unmount(session_member(mounted, path, "id")));
    EXPECT_EQ("", done.code()) << done.message();
    expect_nothing_left();
}

// kill -9 of the FUSE filesystem driver: the mount only fails from then on
// ("Transport endpoint is not connected"), and the session says so.
TEST_F(MountTest, AKilledFilesystemDriverIsReportedAndCleanedUp) {
    if (attach_missing_here())
        GTEST_SKIP() << attach_missing;
    std::string driver;
    bool kernel = false;
    if (volume_driver("FAT32", &driver, &kernel) != 0 || kernel)
        GTEST_SKIP() << "FAT32 is mounted by the kernel here";
    std::string path = container("driver.zcx");
    ParsedReply mounted(mount(path));
    ASSERT_EQ("", mounted.code()) << mounted.message();
    std::string point = session_member(mounted, path, "mountPoint");
    std::vector<pid_t> drivers = processes_naming(point);
    ASSERT_EQ(1u, drivers.size()) << point;
    kill(drivers[0], SIGKILL);
    for (int i = 0; i < 200 && process_running(drivers[0]); i++)
        usleep(10000);
    std::string message;
    EXPECT_EQ("recoveryRequired", wait_for_phase(path, "recoveryRequired", &message));
    EXPECT_EQ(text::kDriverStopped, message);
    ParsedReply done(unmount(session_member(mounted, path, "id")));
    EXPECT_EQ("", done.code()) << done.message();
    expect_nothing_left();
}

// With no broker running and the FUSE device closed to users (as on a
// machine without the usual udev rule) nothing is started: no worker, no
// record, and the service can still restart. The refusal says why.
TEST_F(MountTest, WithoutABrokerOrUserMountsNothingStarts) {
    broker->stop();
    FuseDeviceMode closed(0600);
    std::string path = container("nobroker.zcx");
    ParsedReply refused(mount(path));
    EXPECT_EQ("mount", refused.code());
    EXPECT_NE(std::string::npos, refused.message().find("/dev/fuse")) << refused.message();
    EXPECT_NE(std::string::npos, refused.message().find("0666")) << refused.message();
    EXPECT_EQ(0u, refused.session_count());
    EXPECT_TRUE(processes_naming("nobroker.zcx").empty());
    ParsedReply listed(ask(request_text("list", 1)));
    EXPECT_TRUE(listed.can_restart());
    EXPECT_TRUE(entries_of(home + "/data/Tarnwick/run").empty());
    ASSERT_TRUE(broker->start());
}

// What a user finds at a writable mount point: files rw------- and folders
// rwx------ where the driver tells them apart, owned by the user, and new
// files with the time they were written.
TEST_F(MountTest, FilesAtAMountPointHaveTheirModesAndTimes) {
    if (attach_missing_here())
        GTEST_SKIP() << attach_missing;
    struct Case {
        const char *name;
        const char *filesystem;
        const char *mkfs;
    } cases[] = {
        {"modes-fat.zcx", "FAT32", "mkfs.vfat -F 32 -n MODES"},
        {"modes-exfat.zcx", "exFAT", "mkfs.exfat -L MODES"},
        {"modes-ntfs.zcx", "NTFS", "mkntfs -Q -F -L MODES"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.filesystem);
        std::string image = dir + "/" + c.name + ".img";
        ASSERT_TRUE(shell("rm -f '" + image + "' && truncate -s 64M '" + image + "' && " + c.mkfs +
                          " '" + image + "' >/dev/null 2>&1"));
        std::string path = home + "/" + c.name;
        make_salted_container_file(image, path, kPassword);
        ASSERT_TRUE(shell("chown " + std::to_string(kUser) + ":" + std::to_string(kUser) + " '" +
                          path + "'"));
        ParsedReply mounted(mount(path, R"({"readOnly":false})"));
        ASSERT_EQ("", mounted.code()) << mounted.message();
        std::string point = session_member(mounted, path, "mountPoint");
        const time_t before = time(nullptr);
        ASSERT_TRUE(shell_as(kUser, "echo hi > \"" + point + "/new.txt\" && mkdir \"" + point +
                                        "/folder\""));
        struct stat file {
        }, folder{};
        ASSERT_EQ(0, stat((point + "/new.txt").c_str(), &file));
        ASSERT_EQ(0, stat((point + "/folder").c_str(), &folder));
        std::string driver;
        bool kernel = false;
        volume_driver(c.filesystem, &driver, &kernel);
        // fusefat has one mode for both (and its mounts are noexec).
        const mode_t file_mode = !kernel && driver == "fusefat" ? 0700 : 0600;
        EXPECT_EQ(file_mode, file.st_mode & 07777) << driver;
        EXPECT_EQ(0700u, folder.st_mode & 07777) << driver;
        EXPECT_EQ(kUser, file.st_uid);
        // FAT keeps times in 2-second steps.
        EXPECT_GE(file.st_mtime, before - 2) << driver;
        EXPECT_LE(file.st_mtime, time(nullptr) + 2) << driver;
        ParsedReply done(unmount(session_member(mounted, path, "id")));
        EXPECT_EQ("", done.code()) << done.message();
    }
    expect_nothing_left();
}

TEST_F(MountTest, ARestartedServiceFindsItsMountAndUnmountsIt) {
    if (attach_missing_here())
        GTEST_SKIP() << attach_missing;
    std::string path = container("restart.zcx");
    ParsedReply mounted(mount(path));
    ASSERT_EQ("", mounted.code()) << mounted.message();
    std::string point = session_member(mounted, path, "mountPoint");
    stop_service(SIGKILL);
    start_service();
    ParsedReply listed(ask(request_text("list", 1)));
    EXPECT_NE(mounted.instance(), listed.instance());
    EXPECT_EQ("mounted", session_member(listed, path, "phase"));
    EXPECT_EQ(kHello, read_text(find_file_any_case(point, "hello.txt")));
    // A ticket of the old instance is not honoured again.
    ParsedReply stale(ask(last_ticket_request));
    EXPECT_EQ("mountRequestExpired", stale.code());
    ParsedReply done(unmount(session_member(mounted, path, "id")));
    EXPECT_EQ("", done.code()) << done.message();
    expect_nothing_left();
}

TEST_F(MountTest, AnInterruptedWritableMountIsRefusedReadWrite) {
    if (attach_missing_here())
        GTEST_SKIP() << attach_missing;
    std::string path = container("writable.zcx");
    ParsedReply mounted(mount(path, R"({"readOnly":false})"));
    ASSERT_EQ("", mounted.code()) << mounted.message();
    EXPECT_EQ("true",
              std::string(json_get_bool(mounted.session(0), "writable", false) ? "true" : "false"));
    pid_t worker = static_cast<pid_t>(session_int(mounted, path, "workerPID"));
    kill(worker, SIGKILL);
    for (int i = 0; i < 200 && process_running(worker); i++)
        usleep(10000);
    usleep(1100000);
    std::string id = session_member(mounted, path, "id");
    // The first unmount detaches and says the writes were not confirmed;
    // the second dismisses the record.
    ParsedReply first(unmount(id));
    EXPECT_EQ("writeFailed", first.code()) << first.message();
    EXPECT_EQ(text::kWriteFailed, first.message());
    EXPECT_EQ("writeFailed", session_member(first, path, "phase"));
    EXPECT_EQ("", ParsedReply(unmount(id)).code());
    // Read-write is refused until Check and Repair ran.
    ParsedReply refused(mount(path, R"({"readOnly":false})"));
    EXPECT_EQ("filesystem", refused.code());
    EXPECT_NE(std::string::npos, refused.message().find("Check and Repair")) << refused.message();
    EXPECT_EQ(0u, refused.session_count());
    expect_nothing_left();
}

TEST_F(MountTest, TheEndOfTheLoginUnmountsWhatTheInhibitorHeldBack) {
    if (attach_missing_here())
        GTEST_SKIP() << attach_missing;
    StandInLogind logind;
    ASSERT_TRUE(logind.start());
    stop_service();
    bus_address = logind.address;
    start_service();
    std::string path = container("signout.zcx");
    ParsedReply mounted(mount(path));
    ASSERT_EQ("", mounted.code()) << mounted.message();
    std::string point = session_member(mounted, path, "mountPoint");
    ASSERT_TRUE(eventually([&] { return logind.inhibitor_held(); }));
    logind.emit_removed = true;
    ASSERT_TRUE(eventually([&] { return mounts_below("/run/media").empty(); }, 30000));
    ASSERT_TRUE(eventually([&] { return !logind.inhibitor_held(); }, 10000));
    expect_nothing_left();
}

TEST_F(MountTest, IdleMountsUnmountByThemselvesUnlessReadsKeepComing) {
    if (attach_missing_here())
        GTEST_SKIP() << attach_missing;
    std::string path = container("idle.zcx");
    ParsedReply mounted(mount(path, R"({"idleSeconds":3})"));
    ASSERT_EQ("", mounted.code()) << mounted.message();
    std::string point = session_member(mounted, path, "mountPoint");
    std::string file = find_file_any_case(point, "hello.txt");
    // Reads that reach the disk (the caches are dropped before each) for
    // three periods keep the mount.
    std::atomic<bool> reading{true};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (reading) {
            shell("sync; echo 3 > /proc/sys/vm/drop_caches");
            if (read_text(file) == kHello)
                reads++;
            usleep(250000);
        }
    });
    usleep(9000000);
    reading = false;
    reader.join();
    EXPECT_GT(reads.load(), 5);
    ParsedReply still(ask(request_text("list", 1)));
    EXPECT_EQ("mounted", session_member(still, path, "phase")) << "unmounted while being read";
    // Then quiet: the service unmounts it by itself, and nothing is left.
    ASSERT_TRUE(eventually(
        [&] { return ParsedReply(ask(request_text("list", 1))).session_count() == 0; }, 30000));
    expect_nothing_left();
}

TEST_F(MountTest, SignInMountsWithTheKeyringsCredentialsOncePerSignIn) {
    if (attach_missing_here())
        GTEST_SKIP() << attach_missing;
    // The user's keyring on the user's session bus, at its standard place
    // in the runtime folder, where the service finds it; logind names the
    // sign-in.
    PrivateKeyring keyring;
    ASSERT_TRUE(keyring.start(home + "/runtime", true, kUser,
                              {"HOME=" + home, "XDG_DATA_HOME=" + home + "/data",
                               "XDG_RUNTIME_DIR=" + home + "/runtime"}));
    StandInLogind logind;
    ASSERT_TRUE(logind.start());
    stop_service();
    bus_address = logind.address;
    start_service();
    std::string path = container("at sign-in.zcx");
    std::string id = new_uuid();
    for (char &c : id)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    ParsedReply saved(mount(path, "{}", kPassword, "\"entryID\":\"" + id + "\",\"remember\":true"));
    ASSERT_EQ("", saved.code()) << saved.message();
    ASSERT_EQ("", ParsedReply(unmount(session_member(saved, path, "id"))).code());
    std::string library = "{\"version\":1,\"entries\":[{\"id\":\"" + id + "\",\"path\":\"" + path +
                          "\",\"preferences\":{\"mountOnLogin\":true}}]}";
    write_bytes(home + "/data/Tarnwick/library.json", Bytes(library.begin(), library.end()));
    ASSERT_TRUE(
        shell("chown " + std::to_string(kUser) + " '" + home + "/data/Tarnwick/library.json'"));

    ParsedReply signed_in(ask(request_text("login", 3)));
    EXPECT_EQ("", signed_in.code()) << signed_in.message();
    EXPECT_TRUE(signed_in.warnings().empty());
    std::string point = session_member(signed_in, path, "mountPoint");
    ASSERT_FALSE(point.empty());
    EXPECT_EQ(kHello, read_text(find_file_any_case(point, "hello.txt")));
    ASSERT_EQ("", ParsedReply(unmount(session_member(signed_in, path, "id"))).code());
    // A restarted service in the same sign-in mounts nothing again.
    stop_service(SIGTERM);
    start_service();
    ParsedReply again(ask(request_text("login", 3)));
    EXPECT_EQ("", again.code()) << again.message();
    EXPECT_EQ(0u, again.session_count());
    // The next sign-in does.
    logind.session_created += 1000000;
    ParsedReply next(ask(request_text("login", 3)));
    EXPECT_EQ("mounted", session_member(next, path, "phase"));
    ASSERT_EQ("", ParsedReply(unmount(session_member(next, path, "id"))).code());
    expect_nothing_left();
}

namespace user_mounts {

// A shell command run as the user (the only one who reaches a user's own
// mount: it has no allow_other).
bool as_user(const std::string &command) {
    return shell_as(kUser, command);
}

std::string sha256_of(const std::string &path) {
    std::string sum = "/tmp/tw-sha-" + std::to_string(getpid());
    shell("sha256sum '" + path + "' > '" + sum + "'");
    std::string text = read_text(sum);
    unlink(sum.c_str());
    return text.substr(0, 64);
}

// The running processes whose command line names the word, as "Uid" and
// "CapEff" lines of their status.
std::string privileges_of(const std::vector<pid_t> &pids) {
    std::string out;
    for (pid_t pid : pids) {
        std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("Uid:") || line.starts_with("CapEff:"))
                out += std::to_string(pid) + " " + line + "\n";
    }
    return out;
}

} // namespace user_mounts

// A user's own mounts, with no broker running: the worker serves the disk in
// its FUSE folder, the user's driver mounts it at ~/Tarnwick/NAME. For FAT32,
// exFAT and NTFS: a writable mount takes a file that a read-only mount then
// reads back; read-only refuses writes with EROFS and leaves the container
// byte for byte as it was; fsck finds the filesystem clean through the
// worker's file; every process of the mount is the user's, with no
// capability; nothing stays after the unmount.
TEST_F(MountTest, UserMountsWithoutABroker) {
    using namespace user_mounts;
    broker->stop();
    FuseDeviceMode open_to_users(0666);
    const struct {
        const char *name, *filesystem, *mkfs, *fsck;
    } cases[] = {
        {"user-fat.zcx", "FAT32", "mkfs.vfat -F 32 -n USERFAT", "fsck.vfat -n"},
        {"user-exfat.zcx", "exFAT", "mkfs.exfat -L USEREX", "fsck.exfat -n"},
        {"user-ntfs.zcx", "NTFS", "mkntfs -Q -F -L USERNTFS", "ntfsfix -n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.filesystem);
        std::string image = dir + "/" + c.name + ".img";
        ASSERT_TRUE(shell("rm -f '" + image + "' && truncate -s 64M '" + image + "' && " + c.mkfs +
                          " '" + image + "' >/dev/null 2>&1"));
        std::string path = home + "/" + c.name;
        make_salted_container_file(image, path, kPassword);
        ASSERT_TRUE(shell("chown " + std::to_string(kUser) + ":" + std::to_string(kUser) + " '" +
                          path + "'"));
        for (bool read_only : {false, true}) {
            SCOPED_TRACE(read_only ? "read-only" : "writable");
            const std::string before = sha256_of(path);
            ParsedReply mounted(mount(path, read_only ? "{}" : R"({"readOnly":false})"));
            ASSERT_EQ("", mounted.code()) << mounted.message();
            EXPECT_EQ("user", session_member(mounted, path, "mountKind"));
            EXPECT_EQ(c.filesystem, session_member(mounted, path, "filesystem"));
            const std::string point = session_member(mounted, path, "mountPoint");
            const std::string file = session_member(mounted, path, "volume");
            EXPECT_TRUE(point.starts_with(home + "/Tarnwick/")) << point;
            EXPECT_TRUE(file.starts_with(home + "/runtime/tarnwick/disks/")) << file;
            // The user's alone: no allow_other at either level.
            for (const std::string &line : {point, file.substr(0, file.rfind('/'))}) {
                std::string info = read_text("/proc/self/mountinfo");
                size_t at = info.find(" " + line + " ");
                ASSERT_NE(std::string::npos, at) << line;
                std::string mount_line = info.substr(at, info.find('\n', at) - at);
                EXPECT_EQ(std::string::npos, mount_line.find("allow_other")) << mount_line;
                EXPECT_NE(std::string::npos, mount_line.find(read_only ? " ro," : " rw,"))
                    << mount_line;
            }
            std::vector<pid_t> pids = processes_naming(point);
            pids.push_back(static_cast<pid_t>(session_int(mounted, path, "workerPID")));
            pids.push_back(service_pid);
            ASSERT_GE(pids.size(), 3u);
            std::string privileges = privileges_of(pids);
            std::string user = std::to_string(kUser);
            std::string expected;
            for (pid_t pid : pids)
                expected += std::to_string(pid) + " Uid:\t" + user + "\t" + user + "\t" + user +
                            "\t" + user + "\n" + std::to_string(pid) +
                            " CapEff:\t0000000000000000\n";
            EXPECT_EQ(expected, privileges);
            if (read_only) {
                EXPECT_TRUE(as_user("test \"$(cat '" + point + "/NEW.TXT')\" = written"));
                EXPECT_TRUE(as_user("! echo x 2>/tmp/tw-user-err > '" + point +
                                    "/OTHER.TXT' && grep -q 'Read-only' /tmp/tw-user-err; "
                                    "r=$?; rm -f /tmp/tw-user-err; exit $r"));
                EXPECT_TRUE(as_user("! echo x > '" + file + "' 2>/dev/null"));
                // The filesystem the writable round left is clean.
                EXPECT_TRUE(as_user(std::string(c.fsck) + " '" + file + "' >/dev/null 2>&1"))
                    << c.fsck;
            } else {
                EXPECT_TRUE(as_user("echo written > '" + point + "/NEW.TXT' && sync '" + point +
                                    "/NEW.TXT'"));
            }
            ParsedReply done(unmount(session_member(mounted, path, "id")));
            EXPECT_EQ("", done.code()) << done.message();
            if (read_only) {
                EXPECT_EQ(before, sha256_of(path));
            }
            EXPECT_TRUE(mounts_below(home).empty());
            EXPECT_TRUE(entries_of(home + "/runtime/tarnwick/disks").empty());
            EXPECT_TRUE(entries_of(home + "/data/Tarnwick/run").empty());
        }
    }
    ASSERT_TRUE(broker->start());
}

// A two-partition image through a user's own mount asked for while the
// broker runs: without a partition number the choice is asked for, with
// "partition" 2 the second volume mounts.
TEST_F(MountTest, UserMountOfTheSecondPartition) {
    using namespace user_mounts;
    FuseDeviceMode open_to_users(0666);
    std::string image = dir + "/two.img";
    ASSERT_TRUE(shell("cd '" + dir +
                      "' && rm -f two.img p1 p2 && truncate -s 90M two.img && "
                      "printf 'label: dos\\nstart=2048, size=81920, type=c\\nstart=83968, "
                      "size=81920, type=c\\n' | sfdisk -q two.img && "
                      "truncate -s 40M p1 p2 && mkfs.vfat -F 32 -n ONE p1 >/dev/null && "
                      "mkfs.vfat -F 32 -n TWO p2 >/dev/null && printf 'second\\n' > second.txt && "
                      "MTOOLS_SKIP_CHECK=1 mcopy -i p2 second.txt ::/second.txt && "
                      "dd if=p1 of=two.img bs=512 seek=2048 conv=notrunc status=none && "
                      "dd if=p2 of=two.img bs=512 seek=83968 conv=notrunc status=none"));
    std::string path = home + "/two.zcx";
    make_salted_container_file(image, path, kPassword);
    ASSERT_TRUE(
        shell("chown " + std::to_string(kUser) + ":" + std::to_string(kUser) + " '" + path + "'"));
    const std::string user = R"("mountKind":"user")";
    ParsedReply asked(mount(path, "{}", kPassword, user));
    EXPECT_EQ("mount", asked.code());
    EXPECT_NE(std::string::npos, asked.message().find("Choose a partition number"))
        << asked.message();
    EXPECT_EQ(0u, asked.session_count());
    ParsedReply mounted(mount(path, "{}", kPassword, user + R"(,"partition":2)"));
    ASSERT_EQ("", mounted.code()) << mounted.message();
    EXPECT_EQ("user", session_member(mounted, path, "mountKind"));
    EXPECT_EQ("TWO", session_member(mounted, path, "volumeLabel"));
    const std::string point = session_member(mounted, path, "mountPoint");
    EXPECT_TRUE(as_user("test \"$(cat '" + point + "/second.txt')\" = second"));
    ParsedReply done(unmount(session_member(mounted, path, "id")));
    EXPECT_EQ("", done.code()) << done.message();
    EXPECT_TRUE(mounts_below(home).empty());
    expect_nothing_left();
}

// kill -9 of the worker, and of the filesystem driver, under a user's own
// mount: the session says which one stopped, and its unmount removes both
// mounts and every file of the session.
TEST_F(MountTest, AKilledWorkerOrDriverOfAUserMountIsReportedAndCleanedUp) {
    using namespace user_mounts;
    FuseDeviceMode open_to_users(0666);
    for (bool kill_worker : {true, false}) {
        SCOPED_TRACE(kill_worker ? "worker" : "driver");
        std::string path = container(kill_worker ? "user-worker.zcx" : "user-driver.zcx");
        ParsedReply mounted(mount(path, "{}", kPassword, R"("mountKind":"user")"));
        ASSERT_EQ("", mounted.code()) << mounted.message();
        const std::string point = session_member(mounted, path, "mountPoint");
        pid_t victim = static_cast<pid_t>(session_int(mounted, path, "workerPID"));
        if (!kill_worker) {
            std::vector<pid_t> drivers = processes_naming(point);
            ASSERT_EQ(1u, drivers.size()) << point;
            victim = drivers[0];
        }
        kill(victim, SIGKILL);
        for (int i = 0; i < 200 && process_running(victim); i++)
            usleep(10000);
        std::string message;
        EXPECT_EQ("recoveryRequired", wait_for_phase(path, "recoveryRequired", &message));
        EXPECT_EQ(kill_worker ? text::kWorkerDied : text::kDriverStopped, message);
        ParsedReply done(unmount(session_member(mounted, path, "id")));
        EXPECT_EQ("", done.code()) << done.message();
        EXPECT_TRUE(mounts_below(home).empty());
        EXPECT_TRUE(entries_of(home + "/runtime/tarnwick/disks").empty());
        EXPECT_TRUE(processes_naming(point).empty());
        expect_nothing_left();
    }
}

} // namespace
} // namespace tw::test

namespace tw::test {
namespace {

// A service killed under a user's own mount: the new instance finds the
// session in its record, the files still read, and its unmount removes both
// FUSE mounts the old instance made.
TEST_F(MountTest, ARestartedServiceFindsAUserMountAndUnmountsIt) {
    using namespace user_mounts;
    FuseDeviceMode open_to_users(0666);
    std::string path = container("user-restart.zcx");
    ParsedReply mounted(mount(path, "{}", kPassword, R"("mountKind":"user")"));
    ASSERT_EQ("", mounted.code()) << mounted.message();
    const std::string point = session_member(mounted, path, "mountPoint");
    stop_service(SIGKILL);
    start_service();
    ParsedReply listed(ask(request_text("list", 1)));
    EXPECT_EQ("mounted", session_member(listed, path, "phase"));
    EXPECT_EQ("user", session_member(listed, path, "mountKind"));
    EXPECT_TRUE(as_user("grep -q 'hello from tarnwick' '" + point + "/hello.txt'"));
    ParsedReply done(unmount(session_member(mounted, path, "id")));
    EXPECT_EQ("", done.code()) << done.message();
    EXPECT_TRUE(mounts_below(home).empty());
    EXPECT_TRUE(entries_of(home + "/runtime/tarnwick/disks").empty());
    expect_nothing_left();
}

// Check and Repair of a container whose user mount was interrupted, with no
// broker: the fsck tool runs as the user over the worker's file, finds the
// filesystem clean, and the marker that kept writable mounts away goes.
TEST_F(MountTest, CheckAndRepairWithoutABrokerRunsFsckAsTheUser) {
    broker->stop();
    FuseDeviceMode open_to_users(0666);
    std::string path = container("user-repair.zcx");
    ParsedReply mounted(mount(path, R"({"readOnly":false})"));
    ASSERT_EQ("", mounted.code()) << mounted.message();
    EXPECT_EQ("user", session_member(mounted, path, "mountKind"));
    pid_t worker = static_cast<pid_t>(session_int(mounted, path, "workerPID"));
    kill(worker, SIGKILL);
    for (int i = 0; i < 200 && process_running(worker); i++)
        usleep(10000);
    std::string id = session_member(mounted, path, "id");
    EXPECT_EQ("writeFailed", ParsedReply(unmount(id)).code());
    EXPECT_EQ("", ParsedReply(unmount(id)).code());
    EXPECT_EQ("filesystem", ParsedReply(mount(path, R"({"readOnly":false})")).code());

    ParsedReply repaired(ask(request_text("repair", 8,
                                          "\"path\":\"" + path + "\",\"credentials\":\"" +
                                              credentials_text(kPassword) + "\"")));
    ASSERT_EQ("", repaired.code()) << repaired.message();
    const JsonValue *report = json_get(repaired.value, "repair");
    EXPECT_TRUE(json_get_bool(report, "repairClean", false));
    EXPECT_STREQ("fsck.vfat", json_get_string(report, "repairTool", ""));
    EXPECT_STREQ("FAT32", json_get_string(report, "filesystem", ""));

    ParsedReply again(mount(path, R"({"readOnly":false})"));
    ASSERT_EQ("", again.code()) << again.message();
    EXPECT_EQ("", ParsedReply(unmount(session_member(again, path, "id"))).code());
    EXPECT_TRUE(mounts_below(home).empty());
    EXPECT_TRUE(entries_of(home + "/runtime/tarnwick/disks").empty());
    EXPECT_TRUE(entries_of(home + "/data/Tarnwick/run").empty());
    ASSERT_TRUE(broker->start());
}

} // namespace
} // namespace tw::test
