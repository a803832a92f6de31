// Which volume of a disk a mount takes, the same for the broker's mounts and
// a user's own: the data volumes with a supported filesystem are counted in
// list order, and a partition number picks one of them by that count; 0
// takes the only one.
#pragma once

#include "platform/volumes.h"

#include <cstdint>
#include <vector>

namespace tw {

enum class VolumeChoice {
    chosen,           // *selected is the volume
    choose_partition, // several (or the number is beyond them): *supported of them
    no_driver,        // only filesystems Tarnwick has no driver for
    none,             // no supported data filesystem
};

VolumeChoice volume_choose(const std::vector<VolumeEntry> &volumes, int64_t partition,
                           const VolumeEntry **selected, int *supported);

} // namespace tw
