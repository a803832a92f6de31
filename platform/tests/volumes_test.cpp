// Volumes as libblkid reads them from image files made by the real mkfs and
// sfdisk tools, the data-partition rules, and (as root, in a private mount
// namespace) mounting volumes through the drivers this machine has.
#include "platform/clock.h"
#include "platform/confinement.h"
#include "platform/descriptor.h"
#include "platform/loop_device.h"
#include "platform/mounts.h"
#include "platform/volume_choice.h"
#include "platform/volumes.h"
#include "tests/support/private_mounts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tw {
namespace {

// The running process whose command line ends in this argument (the FUSE
// driver serving a mount point); 0 when there is none.
pid_t process_with_last_argument(const std::string &argument) {
    DIR *proc = opendir("/proc");
    if (!proc)
        return 0;
    pid_t found = 0;
    while (dirent *e = readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!text.empty() && text.back() == '\0')
            text.pop_back();
        size_t last = text.rfind('\0');
        if (last != std::string::npos && text.substr(last + 1) == argument) {
            found = static_cast<pid_t>(atoi(e->d_name));
            break;
        }
    }
    closedir(proc);
    return found;
}

// The value of one line "Name:\tvalue" of /proc/PID/status.
std::string status_field(pid_t pid, const std::string &name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, name.size() + 1, name + ":") == 0) {
            size_t start = line.find_first_not_of(" \t", name.size() + 1);
            return start == std::string::npos ? "" : line.substr(start);
        }
    return "?";
}

// What each open descriptor of the process names.
std::vector<std::string> open_files(pid_t pid) {
    std::vector<std::string> out;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR *fds = opendir(folder.c_str());
    if (!fds)
        return out;
    while (dirent *e = readdir(fds)) {
        if (e->d_name[0] == '.')
            continue;
        char target[4096];
        ssize_t n = readlink((folder + "/" + e->d_name).c_str(), target, sizeof target - 1);
        out.push_back(n > 0 ? std::string(target, static_cast<size_t>(n)) : "?");
    }
    closedir(fds);
    return out;
}

class Volumes : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::shell_quiet(
                "command -v mkfs.vfat && command -v mkfs.exfat && command -v sfdisk && "
                "command -v mkfs.ext4 && command -v mkntfs"))
            GTEST_SKIP() << "the mkfs tools and sfdisk are not installed";
        char pattern[] = "/tmp/tw-volumes-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        if (!dir.empty())
            test::shell_quiet("rm -rf '" + dir + "'");
    }
    std::string image(const std::string &name, const std::string &script) {
        std::string path = dir + "/" + name;
        EXPECT_TRUE(test::shell_quiet("cd '" + dir + "' && IMG='" + path + "' && " + script))
            << script;
        return path;
    }
    std::string dir;
};

TEST(PartitionRules, DataPartitions) {
    const struct {
        const char *table, *gpt_type;
        int mbr_type;
        bool data;
    } cases[] = {
        {"gpt", "C12A7328-F81F-11D2-BA4B-00A0C93EC93B", 0, false}, // EFI system
        {"gpt", "c12a7328-f81f-11d2-ba4b-00a0c93ec93b", 0, false},
        {"gpt", "E3C9E316-0B5C-4DB8-817D-F92DF00215AE", 0, false}, // Microsoft reserved
        {"gpt", "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", 0, false}, // Windows recovery
        {"gpt", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 0, true},  // basic data
        {"gpt", "0FC63DAF-8483-4772-8E79-3D69D8477DE4", 0, true},  // Linux data
        {"gpt", nullptr, 0, true},
        {"dos", nullptr, 0x00, false},
        {"dos", nullptr, 0x05, false},
        {"dos", nullptr, 0x0F, false},
        {"dos", nullptr, 0x27, false},
        {"dos", nullptr, 0x85, false},
        {"dos", nullptr, 0xEF, false},
        {"dos", nullptr, 0x0C, true},
        {"dos", nullptr, 0x07, true},
        {"dos", nullptr, 0x83, true},
        {nullptr, nullptr, 0, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(partition_is_data(c.table, c.gpt_type, c.mbr_type), c.data)
            << (c.table ? c.table : "none") << " " << (c.gpt_type ? c.gpt_type : "") << " "
            << c.mbr_type;
    for (const char *name : {"NTFS", "exFAT", "FAT32", "FAT"})
        EXPECT_TRUE(filesystem_is_supported(name)) << name;
    for (const char *name : {"ntfs", "EXFAT", "vfat", "ext4", "RAW", ""})
        EXPECT_FALSE(filesystem_is_supported(name)) << name;
}

// Which volume a mount takes: supported data volumes counted in list order,
// a partition number picking one of them, 0 only when there is one.
TEST(PartitionRules, VolumeChoice) {
    auto v = [](const char *filesystem, bool data = true) {
        VolumeEntry e;
        e.filesystem = filesystem;
        e.data = data;
        return e;
    };
    const struct {
        const char *name;
        std::vector<VolumeEntry> volumes;
        int64_t partition;
        VolumeChoice choice;
        int selected; // index into volumes, -1 none
        int supported;
    } cases[] = {
        {"one supported", {v("exFAT")}, 0, VolumeChoice::chosen, 0, 1},
        {"system partitions skipped",
         {v("FAT32", false), v("NTFS")},
         0,
         VolumeChoice::chosen,
         1,
         1},
        {"foreign beside supported", {v("ext4"), v("NTFS")}, 0, VolumeChoice::chosen, 1, 1},
        {"two need a number", {v("NTFS"), v("exFAT")}, 0, VolumeChoice::choose_partition, -1, 2},
        {"second by count", {v("NTFS"), v("ext4"), v("exFAT")}, 2, VolumeChoice::chosen, 2, 2},
        {"first by count", {v("NTFS"), v("exFAT")}, 1, VolumeChoice::chosen, 0, 2},
        {"number beyond them", {v("NTFS")}, 2, VolumeChoice::choose_partition, -1, 1},
        {"only foreign", {v("ext4"), v("apfs")}, 0, VolumeChoice::no_driver, -1, 0},
        {"only raw", {v("RAW")}, 0, VolumeChoice::none, -1, 0},
        {"only system partitions", {v("FAT32", false)}, 0, VolumeChoice::none, -1, 0},
        {"nothing", {}, 0, VolumeChoice::none, -1, 0},
    };
    for (const auto &c : cases) {
        const VolumeEntry *selected = nullptr;
        int supported = -1;
        EXPECT_EQ(c.choice, volume_choose(c.volumes, c.partition, &selected, &supported)) << c.name;
        EXPECT_EQ(c.selected < 0 ? nullptr : &c.volumes[c.selected], selected) << c.name;
        EXPECT_EQ(c.supported, supported) << c.name;
    }
}

TEST_F(Volumes, WholeDiskFilesystems) {
    const struct {
        const char *script, *filesystem, *label;
    } cases[] = {
        {"truncate -s 40M $IMG && mkfs.vfat -F 32 -n LABEL32 $IMG", "FAT32", "LABEL32"},
        {"truncate -s 20M $IMG && mkfs.vfat -F 16 -n LABEL16 $IMG", "FAT", "LABEL16"},
        {"truncate -s 2M $IMG && mkfs.vfat -F 12 -n LABEL12 $IMG", "FAT", "LABEL12"},
        // An exFAT boot sector also looks like an MBR to libblkid.
        {"truncate -s 16M $IMG && mkfs.exfat -L EXLABEL $IMG", "exFAT", "EXLABEL"},
        {"truncate -s 16M $IMG && mkntfs -Q -F -L NTLABEL $IMG", "NTFS", "NTLABEL"},
        {"truncate -s 16M $IMG && mkfs.ext4 -q -F -L EXT $IMG", "ext4", "EXT"},
        {"truncate -s 4M $IMG", "RAW", ""},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        std::string path = image("whole" + std::to_string(n++), c.script);
        std::vector<VolumeEntry> volumes;
        ASSERT_EQ(volumes_read(path, kVolumeCapacity, &volumes), 0);
        ASSERT_EQ(volumes.size(), 1u);
        EXPECT_EQ(volumes[0].filesystem, c.filesystem);
        EXPECT_EQ(volumes[0].label, c.label);
        EXPECT_EQ(volumes[0].partition_number, 0u);
        EXPECT_EQ(volumes[0].offset, 0u);
        EXPECT_TRUE(volumes[0].data);
        struct stat st {};
        stat(path.c_str(), &st);
        EXPECT_EQ(volumes[0].size, uint64_t(st.st_size));
    }
}

TEST_F(Volumes, PartitionTables) {
    // MBR: a FAT32 partition, an extended container with one logical FAT16
    // partition, and an empty EFI-typed one.
    std::string mbr = image(
        "mbr", "truncate -s 100M $IMG && printf 'label: dos\\nstart=2048, size=81920, type=c\\n"
               "start=83968, size=40960, type=5\\nstart=188416, size=8192, type=ef\\n"
               "start=86016, size=20480, type=6\\n' | sfdisk -q $IMG && truncate -s 40M p1 && "
               "mkfs.vfat -F 32 -n ONE p1 && truncate -s 10M p5 && mkfs.vfat -F 16 -n FIVE p5 && "
               "dd if=p1 of=$IMG bs=512 seek=2048 conv=notrunc && "
               "dd if=p5 of=$IMG bs=512 seek=86016 conv=notrunc");
    std::vector<VolumeEntry> v;
    ASSERT_EQ(volumes_read(mbr, kVolumeCapacity, &v), 0);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0].partition_number, 1u);
    EXPECT_EQ(v[0].filesystem, "FAT32");
    EXPECT_EQ(v[0].label, "ONE");
    EXPECT_EQ(v[0].offset, 2048u * 512);
    EXPECT_EQ(v[0].size, 81920u * 512);
    EXPECT_TRUE(v[0].data);
    EXPECT_EQ(v[1].partition_number, 2u); // the extended container
    EXPECT_FALSE(v[1].data);
    EXPECT_EQ(v[2].partition_number, 3u); // EFI on MBR
    EXPECT_FALSE(v[2].data);
    EXPECT_EQ(v[3].partition_number, 5u);
    EXPECT_EQ(v[3].filesystem, "FAT");
    EXPECT_EQ(v[3].label, "FIVE");
    EXPECT_TRUE(v[3].data);
    EXPECT_EQ(volumes_read(mbr, 3, &v), -E2BIG);

    std::string gpt =
        image("gpt", "truncate -s 64M $IMG && printf 'label: gpt\\n"
                     "start=2048, size=16384, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\\n"
                     "start=18432, size=32768, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE\\n"
                     "start=51200, size=40960, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n' | "
                     "sfdisk -q $IMG && truncate -s 20M d && mkntfs -Q -F -L DATA d && "
                     "dd if=d of=$IMG bs=512 seek=51200 conv=notrunc");
    ASSERT_EQ(volumes_read(gpt, kVolumeCapacity, &v), 0);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_FALSE(v[0].data);
    EXPECT_FALSE(v[1].data);
    EXPECT_TRUE(v[2].data);
    EXPECT_EQ(v[2].filesystem, "NTFS");
    EXPECT_EQ(v[2].label, "DATA");
    EXPECT_EQ(v[2].offset, 51200u * 512);

    // A listing of a presented disk gives the same entries at once; a disk
    // that cannot be read is given up after a few quick retries.
    std::vector<VolumeEntry> listed;
    const uint64_t start = monotonic_now();
    ASSERT_EQ(volumes_list(gpt, kVolumeCapacity, &listed), 0);
    EXPECT_EQ(listed.size(), 3u);
    EXPECT_EQ(volumes_list(dir + "/missing", kVolumeCapacity, &listed), -EIO);
    EXPECT_LT(monotonic_now() - start, 10'000'000u) << "no settle wait (100 ns units)";
}

// Mounting through whatever driver this machine has for each filesystem,
// and then through its FUSE driver where that is installed: the user owns
// every file, read-only mounts refuse writes, writable ones write, what was
// written reads back after a new mount, and an open file keeps the volume
// mounted. A FUSE driver runs as the user, with no capability, no new
// privileges, no groups, and only its volume, its FUSE device and
// /dev/null open.
TEST_F(Volumes, MountsBelongToTheUser) {
    const std::string &why = test::enter_private_mounts();
    if (!why.empty())
        GTEST_SKIP() << why;
    const struct {
        const char *script, *filesystem;
    } cases[] = {
        {"truncate -s 40M $IMG && mkfs.vfat -F 32 -n TW $IMG", "FAT32"},
        {"truncate -s 16M $IMG && mkfs.exfat -L TW $IMG", "exFAT"},
        {"truncate -s 16M $IMG && mkntfs -Q -F -L TW $IMG", "NTFS"},
    };
    int n = 0;
    for (bool fuse : {false, true})
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.filesystem) + (fuse ? " through FUSE" : ""));
            volume_force_fuse_for_testing(fuse);
            std::string driver;
            bool kernel = false;
            if (volume_driver(c.filesystem, &driver, &kernel) != 0)
                continue; // no driver here
            if (!fuse && !kernel)
                continue; // the FUSE round mounts it
            std::string path = image("mount" + std::to_string(n++), c.script);
            // A FUSE driver runs as the owner, who has an account here
            // (mount.exfat-fuse looks its name up); otherwise an owner
            // without one.
            const passwd *account = fuse ? getpwnam("nobody") : nullptr;
            if (fuse) {
                ASSERT_NE(account, nullptr);
            }
            const uid_t uid = account ? account->pw_uid : 4321;
            const gid_t gid = account ? account->pw_gid : 4321;
            const std::string folder = account ? account->pw_name : "4321";
            const std::string ids = std::to_string(uid) + "\t" + std::to_string(uid) + "\t" +
                                    std::to_string(uid) + "\t" + std::to_string(uid);
            const std::string group_ids = std::to_string(gid) + "\t" + std::to_string(gid) + "\t" +
                                          std::to_string(gid) + "\t" + std::to_string(gid);
            // Written in the first round, read back in the second.
            for (bool read_only : {false, true}) {
                FileHandle backing(open(path.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC));
                ASSERT_TRUE(backing.valid());
                LoopAttach attach;
                attach.backing_fd = backing.get();
                attach.read_only = read_only;
                std::string device;
                int number = -1;
                ASSERT_EQ(loop_attach(attach, &device, &number), 0);
                std::string mount_point;
                ASSERT_EQ(mount_point_create(uid, "T/W", &mount_point), 0);
                EXPECT_EQ(mount_point, std::string(kMediaFolder) + "/" + folder + "/T_W");
                VolumeMount m{device, mount_point, c.filesystem, read_only, uid, gid};
                ASSERT_EQ(volume_mount(m, &driver), 0) << driver;
                EXPECT_TRUE(mount_table_has(mount_point));
                if (fuse) {
                    pid_t pid = process_with_last_argument(mount_point);
                    ASSERT_GT(pid, 0) << "no driver process";
                    EXPECT_EQ(status_field(pid, "Uid"), ids);
                    EXPECT_EQ(status_field(pid, "Gid"), group_ids);
                    EXPECT_EQ(status_field(pid, "Groups"), "");
                    for (const char *set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
                        EXPECT_EQ(status_field(pid, set), "0000000000000000") << set;
                    EXPECT_EQ(status_field(pid, "NoNewPrivs"), "1");
                    EXPECT_EQ(status_field(pid, "Seccomp"), "2");
                    // The daemon tells its parent through a pipe that it runs,
                    // and closes that pipe a moment after the parent has gone.
                    std::vector<std::string> files = open_files(pid);
                    for (int tries = 0; tries < 200; tries++) {
                        bool handshake = false;
                        for (const std::string &file : files)
                            handshake = handshake || file.rfind("pipe:", 0) == 0;
                        if (!handshake)
                            break;
                        usleep(10000);
                        files = open_files(pid);
                    }
                    for (const std::string &file : files)
                        EXPECT_TRUE(file == "/dev/null" || file == "/dev/fuse" ||
                                    file == kConfinedVolume)
                            << file;
                }
                struct stat st {};
                ASSERT_EQ(stat(mount_point.c_str(), &st), 0);
                EXPECT_EQ(st.st_uid, uid);
                EXPECT_EQ(st.st_mode & 077, 0u);
                bool ro = !read_only;
                EXPECT_EQ(mount_is_read_only(mount_point, &ro), 0);
                EXPECT_EQ(ro, read_only);
                const std::string file = mount_point + "/NEW.TXT";
                if (read_only) {
                    std::string text;
                    {
                        std::ifstream in(file);
                        text.assign(std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>());
                    }
                    EXPECT_EQ(text, "written");
                    EXPECT_LT(open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600), 0);
                    EXPECT_EQ(errno, EROFS);
                    EXPECT_EQ(volume_unmount(mount_point), 0);
                } else {
                    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                    EXPECT_GE(fd, 0) << strerror(errno);
                    EXPECT_EQ(write(fd, "written", 7), 7);
                    // The open file keeps the volume mounted.
                    EXPECT_EQ(volume_unmount(mount_point), -EBUSY);
                    EXPECT_TRUE(mount_table_has(mount_point));
                    if (fd >= 0)
                        close(fd);
                    EXPECT_EQ(volume_unmount(mount_point), 0);
                }
                EXPECT_EQ(volume_unmount(mount_point), 0);
                EXPECT_FALSE(mount_table_has(mount_point));
                // Nothing mounted there: no answer from the folder's own
                // filesystem.
                EXPECT_EQ(mount_is_read_only(mount_point, &ro), -ENOENT);
                EXPECT_EQ(mount_point_remove(mount_point), 0);
                // The driver lets go of the volume as it ends.
                EXPECT_EQ(loop_detach(device, 10000), 0);
            }
        }
    volume_force_fuse_for_testing(false);
    // Labels that are no folder name of their own.
    for (const char *label : {"", "..", "."}) {
        std::string mount_point;
        EXPECT_EQ(mount_point_create(4321, label, &mount_point), 0);
        EXPECT_EQ(mount_point, std::string(kMediaFolder) + "/4321/disk") << label;
        rmdir(mount_point.c_str());
    }
}

// A driver started while another volume is mounted holds nothing of that
// mount: the first volume's driver ends with its unmount, and its device
// comes free, while the second stays mounted.
TEST_F(Volumes, ADriverHoldsNoOtherMount) {
    const std::string &why = test::enter_private_mounts();
    if (!why.empty())
        GTEST_SKIP() << why;
    volume_force_fuse_for_testing(true);
    std::string driver;
    bool kernel = false;
    if (volume_driver("FAT32", &driver, &kernel) != 0) {
        volume_force_fuse_for_testing(false);
        GTEST_SKIP() << "no FUSE driver for FAT32";
    }
    const passwd *account = getpwnam("nobody");
    ASSERT_NE(account, nullptr);
    struct Mounted {
        FileHandle backing;
        std::string device, mount_point;
    } mounted[2];
    for (int i = 0; i < 2; i++) {
        const std::string path =
            image("held" + std::to_string(i), "truncate -s 40M $IMG && mkfs.vfat -F 32 $IMG");
        Mounted &m = mounted[i];
        m.backing.reset(open(path.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(m.backing.valid());
        LoopAttach attach;
        attach.backing_fd = m.backing.get();
        int number = -1;
        ASSERT_EQ(loop_attach(attach, &m.device, &number), 0);
        ASSERT_EQ(mount_point_create(account->pw_uid, "held", &m.mount_point), 0);
        VolumeMount v{m.device, m.mount_point, "FAT32", false, account->pw_uid, account->pw_gid};
        EXPECT_EQ(volume_mount(v, &driver), 0);
    }
    for (const Mounted &m : mounted) {
        EXPECT_EQ(volume_unmount(m.mount_point), 0);
        EXPECT_EQ(loop_detach(m.device, 10000), 0) << m.device;
        if (&m == &mounted[0]) {
            EXPECT_TRUE(mount_table_has(mounted[1].mount_point));
        }
        EXPECT_EQ(mount_point_remove(m.mount_point), 0);
    }
    volume_force_fuse_for_testing(false);
}

} // namespace
} // namespace tw
