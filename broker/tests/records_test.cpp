// The record table's per-user limit, the log's rotation and the check of the
// process a request names.
#include "broker/callers.h"
#include "broker/log.h"
#include "broker/records.h"

#include "platform/process.h"
#include "runtime/text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tw::test {
namespace {

struct TempFolder {
    std::string path;
    TempFolder() {
        char name[] = "/tmp/tw-broker-XXXXXX";
        EXPECT_NE(nullptr, mkdtemp(name));
        path = name;
    }
    ~TempFolder() {
        std::string command = "rm -rf '" + path + "'";
        EXPECT_EQ(0, system(command.c_str()));
    }
};

// Puts a record of `user` in `phase` into a free slot and writes its file.
size_t add(RecordTable *table, const char *user, const char *phase) {
    size_t slot = 0;
    EXPECT_EQ(0, records_reserve(table, user, &slot));
    char id[kUuidTextSize];
    EXPECT_TRUE(uuid_generate(id));
    JsonValue *r = json_new(JsonKind::Object);
    json_set_string(r, "id", id);
    json_set_string(r, "owner", user);
    json_set_string(r, "phase", phase);
    json_set_int(r, "boot", 7);
    table->slots[slot].record = r;
    EXPECT_EQ(0, record_write(table, slot));
    return slot;
}

size_t held_by(const RecordTable &table, const char *user) {
    size_t n = 0;
    for (const RecordSlot &s : table.slots)
        n += s.record != nullptr && strcmp(record_user(s.record), user) == 0;
    return n;
}

TEST(Records, AUserHoldsAtMostSixteenAndDisconnectedOnesMakeRoom) {
    TempFolder folder;
    RecordTable table;
    table.folder = folder.path;
    for (int i = 0; i < 12; i++)
        add(&table, "1000", "mounted");
    size_t busy = add(&table, "1000", "disconnected");
    table.slots[busy].busy = true;
    for (int i = 0; i < 3; i++)
        add(&table, "1000", "disconnected");
    ASSERT_EQ(16u, held_by(table, "1000"));

    // The seventeenth costs the user's disconnected records (not a busy one).
    size_t slot = 0;
    ASSERT_EQ(0, records_reserve(&table, "1000", &slot));
    EXPECT_EQ(13u, held_by(table, "1000"));
    EXPECT_NE(nullptr, table.slots[busy].record);
    for (int i = 0; i < 3; i++)
        add(&table, "1000", "mounted");
    EXPECT_EQ(-EDQUOT, records_reserve(&table, "1000", &slot));

    // Other users fill the rest of the table.
    for (const char *user : {"1001", "1002", "1003"})
        for (int i = 0; i < 16; i++)
            add(&table, user, "mounted");
    EXPECT_EQ(-ENOSPC, records_reserve(&table, "1004", &slot));

    // Only the files of the deleted records went.
    RecordTable reloaded;
    reloaded.folder = folder.path;
    ASSERT_EQ(0, records_load(&reloaded, 7));
    EXPECT_EQ(16u, held_by(reloaded, "1000"));
    EXPECT_EQ(0u, reloaded.unreadable);
    records_free(&reloaded);
    // The same files seen from the next boot, with no iSCSI session left.
    ASSERT_EQ(0, records_load(&reloaded, 8));
    EXPECT_EQ(0u, held_by(reloaded, "1001"));
    records_free(&reloaded);
    records_free(&table);
}

TEST(Records, DeleteKeepsTheRecordWhenItsFileStays) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root may delete anything";
    TempFolder folder;
    RecordTable table;
    table.folder = folder.path;
    size_t slot = add(&table, "1000", "disconnected");
    chmod(folder.path.c_str(), 0500);
    EXPECT_NE(0, record_delete(&table, slot));
    EXPECT_NE(nullptr, table.slots[slot].record);
    chmod(folder.path.c_str(), 0700);
    EXPECT_EQ(0, record_delete(&table, slot));
    EXPECT_EQ(nullptr, table.slots[slot].record);
}

// The broker's log in a folder of its own; closed again at the end.
class Log : public ::testing::Test {
  protected:
    void SetUp() override { broker_log_open(log); }
    void TearDown() override { broker_log_open(""); }

    TempFolder folder;
    const std::string log = folder.path + "/broker.log";
};

TEST_F(Log, RotatesAtFourMebibytes) {
    {
        std::ofstream big(log);
        big << std::string(kLogRotateSize - 1, 'a');
    }
    broker_log("below the limit");
    struct stat st;
    ASSERT_EQ(0, stat(log.c_str(), &st));
    EXPECT_GE(static_cast<uint64_t>(st.st_size), kLogRotateSize);
    EXPECT_NE(0, stat((log + ".1").c_str(), &st));

    broker_log("over the limit");
    ASSERT_EQ(0, stat((log + ".1").c_str(), &st));
    EXPECT_GE(static_cast<uint64_t>(st.st_size), kLogRotateSize);
    std::ifstream fresh(log);
    std::string line;
    ASSERT_TRUE(std::getline(fresh, line));
    EXPECT_NE(std::string::npos, line.find("over the limit")) << line;
    EXPECT_FALSE(std::getline(fresh, line));
}

TEST_F(Log, CutsLongLines) {
    broker_log("%s", std::string(3000, 'x').c_str());
    std::ifstream written(log);
    std::string line;
    ASSERT_TRUE(std::getline(written, line));
    EXPECT_EQ(kLogLineMax, line.size());
    EXPECT_EQ('Z', line[19]);
    EXPECT_EQ(' ', line[20]);
    EXPECT_FALSE(std::getline(written, line));
}

TEST_F(Log, ACutNeverSplitsACharacter) {
    std::string wide;
    while (wide.size() < 2000)
        wide += "\xc3\xa9";
    broker_log("%s", wide.c_str());
    std::ifstream written(log);
    std::string line;
    ASSERT_TRUE(std::getline(written, line));
    EXPECT_TRUE(utf8_is_valid(line.data(), line.size()));
    EXPECT_LE(line.size(), kLogLineMax);
}

// Started again by the test below as a caller with a chosen environment
// (TW_STAND_IN_CALLER set): it says it runs, optionally asks to be traced by
// its parent, and waits until its standard input closes.
const bool kStandIn = [] {
    if (getenv("TW_STAND_IN_CALLER") == nullptr)
        return false;
    if (getenv("TW_STAND_IN_TRACED") != nullptr && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
        _exit(3);
    if (write(1, "r", 1) != 1)
        _exit(2);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    _exit(0);
}();

// A copy of this program running with `env` as its whole environment; its
// pid, or -1. Ends when *keep (its standard input) is closed.
pid_t start_stand_in(const std::vector<std::string> &env, int *keep) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        std::vector<char *> envp;
        for (const std::string &e : env)
            envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
        char *argv[] = {const_cast<char *>("/proc/self/exe"), nullptr};
        execve("/proc/self/exe", argv, envp.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    char c = 0;
    const bool ready = read(out[0], &c, 1) == 1;
    close(out[0]);
    *keep = in[1];
    return ready ? pid : -1;
}

std::string own_program_name() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
    return path.substr(path.rfind('/') + 1);
}

TEST(VerifyCaller, NeedsOurProgramTheUserTheStartAndTheListener) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address));
    ASSERT_EQ(0, listen(listener, 1));
    socklen_t length = sizeof address;
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length));
    const uint16_t port = ntohs(address.sin_port);

    bool running = false;
    uint64_t start = 0;
    ASSERT_EQ(0, process_identity(getpid(), &running, &start, nullptr));
    const std::string me = std::to_string(geteuid());
    const std::string program = own_program_name();
    EXPECT_EQ(0, verify_caller(getpid(), start, me, program.c_str(), port));
    EXPECT_EQ(0, verify_caller(getpid(), 0, me, program.c_str(), 0));
    EXPECT_EQ(-EPERM, verify_caller(getpid(), start, me, "tarnwick-worker", port));
    EXPECT_EQ(-EPERM,
              verify_caller(getpid(), start, std::to_string(geteuid() + 1), program.c_str(), port));
    // A start a second off may be the boot time read while the clock was
    // slewed; one further off is another process.
    EXPECT_EQ(0, verify_caller(getpid(), start + 10000000u, me, program.c_str(), port));
    EXPECT_EQ(-EPERM, verify_caller(getpid(), start + 20000000u, me, program.c_str(), port));
    EXPECT_EQ(-EPERM, verify_caller(getpid(), start, me, program.c_str(),
                                    static_cast<uint16_t>(port == 65535 ? 1 : port + 1)));
    EXPECT_EQ(-EPERM, verify_caller(getppid(), 0, me, program.c_str(), 0));
    close(listener);
}

// Our program started with libraries of the user's choosing, or under a
// debugger, may run any code: such a caller is refused, even with a value
// that changes nothing.
TEST(VerifyCaller, RefusesLoaderVariablesAndTracedProcesses) {
    (void)kStandIn;
    struct Case {
        std::vector<std::string> env;
        int expected;
    };
    const Case cases[] = {
        {{"TW_STAND_IN_CALLER=1"}, 0},
        {{"TW_STAND_IN_CALLER=1", "LD_PRELOAD="}, -EPERM},
        {{"LD_LIBRARY_PATH=/nonexistent", "TW_STAND_IN_CALLER=1"}, -EPERM},
        {{"TW_STAND_IN_CALLER=1", "LD_AUDIT="}, -EPERM},
        {{"TW_STAND_IN_CALLER=1", "LD_PRELOADED=x", "MY_LD_PRELOAD=x"}, 0},
        {{"TW_STAND_IN_CALLER=1", "TW_STAND_IN_TRACED=1"}, -EPERM},
    };
    const std::string me = std::to_string(geteuid());
    const std::string program = own_program_name();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.env.back());
        int keep = -1;
        pid_t pid = start_stand_in(c.env, &keep);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(c.expected, verify_caller(pid, 0, me, program.c_str(), 0));
        close(keep);
        int status = 0;
        // A traced child stops at signals; it is let go by its end.
        while (waitpid(pid, &status, 0) == pid && WIFSTOPPED(status))
            ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void *>(0));
    }
}

} // namespace
} // namespace tw::test
