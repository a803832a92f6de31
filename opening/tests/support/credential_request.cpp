#include "opening/tests/support/credential_request.h"

namespace tw::test {

namespace {

void put32(std::vector<uint8_t> &out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

} // namespace

std::vector<uint8_t> encode(const Request &r) {
    std::vector<uint8_t> out;
    put32(out, r.kind);
    put32(out, r.cipher);
    put32(out,
          static_cast<uint32_t>(r.password_length >= 0 ? r.password_length
                                                       : static_cast<int64_t>(r.password.size())));
    put32(out, static_cast<uint32_t>(r.system_key_length >= 0
                                         ? r.system_key_length
                                         : static_cast<int64_t>(r.system_key.size())));
    if (r.kind == 2)
        put32(out, static_cast<uint32_t>(r.new_password_length >= 0
                                             ? r.new_password_length
                                             : static_cast<int64_t>(r.new_password.size())));
    out.insert(out.end(), r.password.begin(), r.password.end());
    out.insert(out.end(), r.system_key.begin(), r.system_key.end());
    if (r.kind == 2)
        out.insert(out.end(), r.new_password.begin(), r.new_password.end());
    out.insert(out.end(), r.trailing.begin(), r.trailing.end());
    return out;
}

} // namespace tw::test
