#include "runtime/fields.h"

#include <cerrno>

namespace tw {

namespace {

const char *kind_words(FieldKind kind) {
    switch (kind) {
    case FieldKind::String:
        return "must be a string";
    case FieldKind::Integer:
        return "must be an integer";
    case FieldKind::Bool:
        return "must be true or false";
    case FieldKind::Object:
        return "must be an object";
    case FieldKind::Array:
        return "must be an array";
    }
    return "is of the wrong kind";
}

bool kind_matches(const JsonValue *value, FieldKind kind) {
    switch (kind) {
    case FieldKind::String:
        return value->kind == JsonKind::String;
    case FieldKind::Integer:
        return value->kind == JsonKind::Number && value->is_integer;
    case FieldKind::Bool:
        return value->kind == JsonKind::Bool;
    case FieldKind::Object:
        return value->kind == JsonKind::Object;
    case FieldKind::Array:
        return value->kind == JsonKind::Array;
    }
    return false;
}

// What the bounds ask, as words after the member's name.
std::string range_words(const Field &field) {
    const bool text = field.kind == FieldKind::String;
    const std::string unit = text ? " bytes long" : "";
    if (text && field.min == 1 && field.max == kFieldNoMax)
        return "must not be empty";
    if (field.max == kFieldNoMax)
        return "must be at least " + std::to_string(field.min) + unit;
    if (field.min == kFieldNoMin || (text && field.min <= 0))
        return "must be at most " + std::to_string(field.max) + unit;
    if (text)
        return "must be " + std::to_string(field.min) + " to " + std::to_string(field.max) + unit;
    return "must be from " + std::to_string(field.min) + " to " + std::to_string(field.max);
}

bool in_range(const JsonValue *value, const Field &field) {
    int64_t n = 0;
    if (field.kind == FieldKind::Integer)
        n = value->int_value;
    else if (field.kind == FieldKind::String)
        n = static_cast<int64_t>(value->string_length);
    else
        return true;
    return n >= field.min && n <= field.max;
}

} // namespace

std::string field_problem(const char *name, const char *what) {
    return std::string("The member \"") + name + "\" " + what + ".";
}

std::string field_refusal(const char *text, const std::string &problem) {
    return problem.empty() ? std::string(text) : std::string(text) + " " + problem;
}

int fields_check(const JsonValue *request, std::span<const Field> table, std::string *problem) {
    problem->clear();
    if (request == nullptr || request->kind != JsonKind::Object) {
        *problem = "The request is not an object.";
        return -EINVAL;
    }
    for (const Field &field : table) {
        const JsonValue *value = json_get(request, field.name);
        if (value == nullptr) {
            if (!field.required)
                continue;
            *problem = field_problem(field.name, "is missing");
            return -EINVAL;
        }
        if (!kind_matches(value, field.kind)) {
            *problem = field_problem(field.name, kind_words(field.kind));
            return -EINVAL;
        }
        if (!in_range(value, field)) {
            *problem = field_problem(field.name, range_words(field).c_str());
            return -EINVAL;
        }
    }
    return 0;
}

} // namespace tw
