#pragma once

// System properties, read from a properties file.
//
// The file holds one `key=value` per line; blank lines and lines starting with '#' are ignored,
// whitespace around the key and the value is dropped, and a later line for a key replaces an
// earlier one. The file is read afresh on every property_get(), so edits take effect at once.
//
// Which file, first match wins:
//   1. the path given to property_set_file();
//   2. the environment variable UVCBRIDGE_PROPERTY_FILE, when set and not empty;
//   3. PROPERTY_FILE_DEFAULT, "/etc/uvcbridge/system.prop".

#include <stddef.h>

#define PROPERTY_KEY_MAX 32
#define PROPERTY_VALUE_MAX 92

#define PROPERTY_FILE_ENV "UVCBRIDGE_PROPERTY_FILE"
#define PROPERTY_FILE_DEFAULT "/etc/uvcbridge/system.prop"

#ifdef __cplusplus
extern "C" {
#endif

// Copies the value of `key` into `value`, a buffer of PROPERTY_VALUE_MAX bytes, cut to
// PROPERTY_VALUE_MAX - 1 bytes and NUL-terminated. A property that is missing or empty (and a
// missing or unreadable file) gives `default_value` instead, cut the same way, or "" when
// `default_value` is null. Returns the length of what was copied, without the NUL.
int property_get(const char* key, char* value, const char* default_value);

// Selects the properties file of this process; null or "" returns to the environment variable
// and the default.
void property_set_file(const char* path);

#ifdef __cplusplus
}
#endif
