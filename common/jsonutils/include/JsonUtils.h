/*
 * Typed lookups of the members of a parsed JSON object.
 */
#pragma once

#include <string>

#include <rapidjson/document.h>

namespace android {

/*
 * Stateless helpers that find a member of a JSON object (or one element of
 * an array member) and check its JSON type. Every operation returns a
 * status code: OK, NAME_NOT_FOUND for a missing member (or a member that is
 * not an array when an element is asked for), BAD_VALUE when the value
 * searched is not an object or the member has the wrong type, and BAD_INDEX
 * for an element past the end of an array.
 *
 * A negative index asks for the member itself; an index of 0 or more asks
 * for that element of an array member. Names are compared exactly, and the
 * first member of that name, in document order, is the one found.
 */
class JsonUtils {
public:
    using Value = rapidjson::Value;

    JsonUtils() = delete;

    /*
     * Returns the value found, a reference into the caller's document, and
     * stores the status code in err. The reference is meaningful only when
     * err is OK.
     */
    static const Value& getValue(int& err, const Value& object, const char* name, int index);

    static int parseValue(const Value& object, const char* name, bool& out, int index);
    static int parseValue(const Value& object, const char* name, int& out, int index);
    /* Leaves out untouched on failure; copies embedded NUL bytes too. */
    static int parseValue(const Value& object, const char* name, std::string& out, int index);
    /* Accepts any JSON number. */
    static int parseValue(const Value& object, const char* name, float& out, int index);
};

} /* namespace android */
