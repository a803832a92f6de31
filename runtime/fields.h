// Requests read through a table of their members, so that a refusal names
// the member it is about.
//
// A table lists each member a request may have: its name, its kind, whether
// it must be there, and its bounds (an integer's value, a string's length in
// bytes). Members the table does not list are left alone.
#pragma once

#include "runtime/json.h"

#include <cstdint>
#include <span>
#include <string>

namespace tw {

enum class FieldKind : uint8_t { String, Integer, Bool, Object, Array };

inline constexpr int64_t kFieldNoMin = INT64_MIN;
inline constexpr int64_t kFieldNoMax = INT64_MAX;

struct Field {
    const char *name;
    FieldKind kind;
    bool required;
    // Integer: the least and the greatest value. String: the least and the
    // greatest length in bytes. Ignored for the other kinds.
    int64_t min = kFieldNoMin;
    int64_t max = kFieldNoMax;
};

// 0 when the request is an object and every member of the table in it is as
// the table says; else -EINVAL with *problem naming the first member that is
// not, as a sentence ("The member "port" must be from 1 to 65535."). The
// text never quotes a member's value, which may be a secret.
int fields_check(const JsonValue *request, std::span<const Field> table, std::string *problem);

// The sentence for a member that is of the right kind but not acceptable
// otherwise: "The member "NAME" WHAT." (`what` without the full stop).
std::string field_problem(const char *name, const char *what);

// The refusal for a request: the program's own text, then the problem.
std::string field_refusal(const char *text, const std::string &problem);

} // namespace tw
