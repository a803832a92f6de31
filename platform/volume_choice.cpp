#include "platform/volume_choice.h"

namespace tw {

VolumeChoice volume_choose(const std::vector<VolumeEntry> &volumes, int64_t partition,
                           const VolumeEntry **selected, int *supported) {
    *selected = nullptr;
    *supported = 0;
    bool foreign = false;
    for (const VolumeEntry &v : volumes) {
        if (!v.data)
            continue;
        if (filesystem_is_supported(v.filesystem)) {
            ++*supported;
            if ((partition == 0 && *supported == 1) || *supported == partition)
                *selected = &v;
        } else if (v.filesystem != "RAW") {
            foreign = true;
        }
    }
    if (*selected && (partition != 0 || *supported < 2))
        return VolumeChoice::chosen;
    *selected = nullptr;
    if (*supported >= 2 || (*supported > 0 && partition > *supported))
        return VolumeChoice::choose_partition;
    return *supported == 0 && foreign ? VolumeChoice::no_driver : VolumeChoice::none;
}

} // namespace tw
