// tarnwick with the real engine beside it: the cipher list comes from the
// engine, and the engine accepts the credential requests tarnwick builds
// (its answer is about the operation, never "Invalid credential request.").
#include "support/cli_runner.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace tw::test;

const std::string kWarning = "Warning: AES-256-XTS is the recommended default. Read this "
                             "cipher's notice in Important Information and Licenses.\n";
const std::string kCopyHint = "Original kept. If a new file exists, verify it before using it. "
                              "Restart from the original after an interruption; do not use a "
                              ".partial file.\n";
const std::string kReplaceHint =
    "Keep all files together. If a journal exists, use tarnwick recover-replacement FILE.\n";
const std::string kCreds = R"({"password":"old","newPassword":"new","confirmation":"new"})";

TEST(RealEngine, RequestsAreAcceptedAndAnswersPassThrough) {
    const std::string missing = "No such file or directory\n";
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string err;
    } cases[] = {
        // The container operations run for real: the container does not exist.
        {{"info", "c.zcx"}, "", missing},
        {{"verify", "c.zcx", "--password-stdin"}, "pw\n", missing},
        {{"verify", "c.zcx", "--password-stdin"}, "", missing},
        {{"export", "c.zcx", "o.img", "--password-stdin", "--json"},
         std::string(4096, 'p'),
         missing},
        {{"rekey", "c.zcx", "n.zcx", "--credentials-stdin", "--experimental-compression", "fast",
          "16384"},
         kCreds,
         missing + kCopyHint},
        {{"convert", "c.zcx", "n.zcx", "--algorithm", "xchacha20", "--credentials-stdin"},
         kCreds,
         kWarning + missing + kCopyHint},
        {{"convert", "c.zcx", "n.zcx", "--algorithm", "AES-256-xts", "--credentials-stdin"},
         kCreds,
         missing + kCopyHint},
        {{"replace", "c.zcx", "--algorithm", "Xor", "--credentials-stdin"},
         kCreds,
         kWarning + missing + kReplaceHint},
        {{"import-veracrypt", "v.hc", "n.zcx", "--credentials-stdin"}, kCreds, missing},
        // Recovery runs for real: without a journal it cannot finish.
        {{"recover-replacement", "c.zcx"},
         "",
         "Replacement recovery could not finish. Keep the container, backup and journal "
         "together; no file was discarded.\n"},
        // The device list comes from the broker, which does not run where the
        // tests run (its own tests start it in a private namespace).
        {{"devices"},
         "",
         "The Tarnwick storage service is not running. Start tarnwick-broker.service, or as root "
         "install and start it with tarnwick-broker install.\n"},
    };
    for (const Case &c : cases) {
        Sandbox box;
        box.real_engine();
        CliRun run = run_cli(box, CliOptions{c.args, c.input});
        std::string name = testing::PrintToString(c.args);
        EXPECT_EQ(run.exit_code, 1) << name;
        EXPECT_EQ(run.err, c.err) << name;
        EXPECT_EQ(run.out, "") << name;
    }
}

// An output that names a folder ("newdir/", "adir/", ".") has no file name:
// it is refused, and no file named after the folder appears.
TEST(RealEngine, OutputsThatNameAFolderAreRefused) {
    const std::string choose_output = "Choose an output file.\n";
    const std::string choose_name = "Choose a file name for the new container.\n";
    const std::string create_rules =
        "Choose FAT32, exFAT or NTFS, a positive whole size in MiB, and a valid volume name.\n";
    const std::string new_only = R"({"newPassword":"new","confirmation":"new"})";
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string err;
    } cases[] = {
        {{"create", "newdir/", "64", "fat32", "L", "--credentials-stdin"}, new_only, create_rules},
        {{"create", "adir/.", "64", "fat32", "L", "--credentials-stdin"}, new_only, create_rules},
        {{"convert", "plain.img", "cnew/", "--credentials-stdin"},
         kCreds,
         choose_output + kCopyHint},
        {{"rekey", "plain.img", "rnew/", "--credentials-stdin"}, kCreds, choose_output + kCopyHint},
        {{"export", "plain.img", "enew/", "--password-stdin"}, "pw\n", choose_output},
        {{"import-veracrypt", "v.hc", "inew/", "--credentials-stdin"}, kCreds, choose_name},
        {{"import-veracrypt", "v.hc", "adir/", "--credentials-stdin"}, kCreds, choose_name},
        {{"import-veracrypt", "v.hc", ".", "--credentials-stdin"}, kCreds, choose_name},
        // A size too long to be a number is still a size: far too large.
        {{"create", "big.zcx", "123456789012345678901", "fat32", "L", "--credentials-stdin"},
         new_only,
         "Invalid creation request.\n"},
    };
    for (const Case &c : cases) {
        Sandbox box;
        box.real_engine();
        ASSERT_EQ(0, mkdir((box.dir() + "/adir").c_str(), 0700));
        std::ofstream(box.dir() + "/plain.img") << std::string(1 << 20, '\0');
        std::ofstream(box.dir() + "/v.hc") << std::string(1 << 20, '\0');
        CliRun run = run_cli(box, CliOptions{c.args, c.input});
        std::string name = testing::PrintToString(c.args);
        EXPECT_EQ(run.exit_code, 1) << name;
        EXPECT_EQ(run.err, c.err) << name;
        for (const char *made : {"newdir", "cnew", "rnew", "enew", "inew", "big.zcx"})
            EXPECT_NE(0, access((box.dir() + "/" + made).c_str(), F_OK)) << name << ": " << made;
        DIR *folder = opendir((box.dir() + "/adir").c_str());
        ASSERT_NE(nullptr, folder);
        int entries = 0;
        while (readdir(folder) != nullptr)
            entries++;
        closedir(folder);
        EXPECT_EQ(2, entries) << name << ": adir is no longer empty";
    }
}

// Creation formats with mkfs as the user: no broker runs where these tests
// run, and none is needed.
TEST(RealEngine, CreationNeedsNoBroker) {
    Sandbox box;
    box.real_engine();
    CliRun run = run_cli(box, CliOptions{{"create", "n.zcx", "64", "fat32", "L",
                                          "--credentials-stdin", "--algorithm", "sse1"},
                                         R"({"newPassword":"new","confirmation":"new"})"});
    EXPECT_EQ(0, run.exit_code) << run.err;
    EXPECT_EQ(kWarning, run.err);
    EXPECT_EQ("Container created and verified: n.zcx\nMounts default to read-only.\n", run.out);
}

TEST(RealEngine, CipherNamesAreTheEngines) {
    struct Case {
        std::string name;
        bool known;
    } cases[] = {
        {"SSE1", true},  {"xor", true},  {"AES-256-XTS", true}, {"XCHACHA20", true},
        {"SSE2", false}, {"AES", false}, {"9", false},
    };
    for (const Case &c : cases) {
        Sandbox box;
        box.real_engine();
        CliRun run = run_cli(
            box,
            CliOptions{{"replace", "c.zcx", "--algorithm", c.name, "--credentials-stdin"}, kCreds});
        EXPECT_EQ(run.exit_code, 1) << c.name;
        if (c.known)
            EXPECT_TRUE(run.err.ends_with(kReplaceHint)) << c.name << run.err;
        else
            EXPECT_EQ(run.err, "Unknown encryption algorithm. Run tarnwick --help.\n") << c.name;
    }
}

} // namespace
