// Adding members to json-c objects under construction. Each helper takes
// the new value's reference: on failure it is released, so a caller only
// tests the result.
#pragma once

#include <json-c/json.h>

#include <cstdint>

inline bool json_add(json_object *obj, const char *key, json_object *val)
{
    if (val && json_object_object_add(obj, key, val) == 0) return true;
    json_object_put(val);
    return false;
}

inline bool json_add_int(json_object *obj, const char *key, int64_t v)
{
    return json_add(obj, key, json_object_new_int64(v));
}

inline bool json_add_str(json_object *obj, const char *key, const char *v)
{
    return json_add(obj, key, json_object_new_string(v));
}

// Typed key lookup, lent from obj; null when obj is null, or the key is
// missing or of another type.
inline json_object *get_json_key(json_object *obj, const char *key, json_type type)
{
    json_object *v = nullptr;
    if (!obj || !json_object_object_get_ex(obj, key, &v) || !json_object_is_type(v, type)) return nullptr;
    return v;
}
