// The filesystem checks of a repair, with the system's own fsck tools over a
// loop device: they run confined as the user over the volume's private node,
// a volume with errors is repaired and then found clean, and root's volumes
// are checked by an unprivileged account.
#include "broker/checks.h"

#include "platform/confinement.h"
#include "platform/descriptor.h"
#include "platform/loop_device.h"
#include "tests/support/files.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace tw {
namespace {

TEST(Checks, FsckRunsConfinedAndRepairs) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    if (!test::shell_quiet("command -v mkfs.vfat && command -v fsck.vfat"))
        GTEST_SKIP() << "dosfstools are not installed";
    const passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    char pattern[] = "/tmp/tw-checks-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    const struct {
        const char *name, *damage;
        int status;
    } cases[] = {
        {"clean", "true", 0},
        // The FAT32 boot sector's "not cleanly unmounted" flag.
        {"dirty", "printf '\\001' | dd of=$IMG bs=1 seek=65 conv=notrunc", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = folder + "/" + c.name;
        ASSERT_TRUE(test::shell_quiet(
            "IMG='" + image + "' && truncate -s 40M $IMG && mkfs.vfat -F 32 $IMG && " + c.damage));
        FileHandle backing(open(image.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(backing.valid());
        LoopAttach attach;
        attach.backing_fd = backing.get();
        std::string device;
        int number = -1;
        ASSERT_EQ(loop_attach(attach, &device, &number), 0);
        VolumeCheck check;
        EXPECT_EQ(check_volume(device, "FAT32", nobody->pw_uid, nobody->pw_gid, &check), 0);
        EXPECT_EQ(check.status, c.status) << check.output;
        EXPECT_TRUE(check.clean) << check.output;
        EXPECT_EQ(check.tool, "fsck.vfat");
        // The report names the volume's device, not the node the tool saw.
        EXPECT_NE(check.output.find(device + ":"), std::string::npos) << check.output;
        EXPECT_EQ(check.output.find(kConfinedVolume), std::string::npos) << check.output;
        // Root's volume is checked as "nobody", never as root.
        VolumeCheck as_root;
        EXPECT_EQ(check_volume(device, "FAT32", 0, 0, &as_root), 0);
        EXPECT_TRUE(as_root.clean) << as_root.output;
        EXPECT_EQ(loop_detach(device, 10000), 0);
    }
    test::shell_quiet("rm -rf '" + folder + "'");
}

} // namespace
} // namespace tw
