#define LOG_TAG "JsonUtils"

#include "JsonUtils.h"

#include <cstring>

#include <log/log.h>
#include <utils/Errors.h>

namespace android {

namespace {

using Value = JsonUtils::Value;

/*
 * The first member, in document order, whose name has exactly the bytes of
 * name. Member names may hold NUL bytes, hence the length comparison.
 */
const Value* findMember(const Value& object, const char* name) {
    const size_t length = std::strlen(name);
    for (const auto& member : object.GetObject()) {
        if (member.name.GetStringLength() == length &&
            std::memcmp(member.name.GetString(), name, length) == 0)
            return &member.value;
    }
    return nullptr;
}

} /* namespace */

const Value& JsonUtils::getValue(int& err, const Value& object, const char* name, int index) {
    if (!object.IsObject()) {
        ALOGE("%s: Error: JSON root is not an object, name: %s", __func__, name);
        err = BAD_VALUE;
        return object;
    }

    const Value* member = findMember(object, name);
    if (!member) {
        err = NAME_NOT_FOUND;
        return object;
    }

    if (index < 0) {
        err = OK;
        return *member;
    }

    if (!member->IsArray()) {
        ALOGD("%s: '%s' parameter not found, or is not an array", __func__, name);
        err = NAME_NOT_FOUND;
        return *member;
    }

    const rapidjson::SizeType size = member->Size();
    if (static_cast<unsigned int>(index) >= size) {
        ALOGE("%s: '%s' array insufficient size=%d, index=%d", __func__, name,
              static_cast<int>(size), index);
        err = BAD_INDEX;
        return *member;
    }

    err = OK;
    return (*member)[static_cast<rapidjson::SizeType>(index)];
}

int JsonUtils::parseValue(const Value& object, const char* name, bool& out, int index) {
    out = false;

    int err;
    const Value& value = getValue(err, object, name, index);
    if (err != OK) return err;

    if (!value.IsBool()) {
        ALOGE("%s: '%s' parameter is not of type bool", __func__, name);
        return BAD_VALUE;
    }

    out = value.GetBool();
    return OK;
}

int JsonUtils::parseValue(const Value& object, const char* name, int& out, int index) {
    out = 0;

    int err;
    const Value& value = getValue(err, object, name, index);
    if (err != OK) return err;

    /* IsInt() holds for any integer that fits 32 bits signed, never for 30.0. */
    if (!value.IsInt()) {
        ALOGE("%s: '%s' parameter is not of type int", __func__, name);
        return BAD_VALUE;
    }

    out = value.GetInt();
    return OK;
}

int JsonUtils::parseValue(const Value& object, const char* name, std::string& out, int index) {
    int err;
    const Value& value = getValue(err, object, name, index);
    if (err != OK) return err;

    if (!value.IsString()) {
        ALOGE("%s: '%s' parameter is not of type String", __func__, name);
        return BAD_VALUE;
    }

    out.assign(value.GetString(), value.GetStringLength());
    return OK;
}

int JsonUtils::parseValue(const Value& object, const char* name, float& out, int index) {
    out = 0.0f;

    int err;
    const Value& value = getValue(err, object, name, index);
    if (err != OK) return err;

    if (!value.IsNumber()) {
        ALOGE("%s: %s=%f (real Value)", __func__, name, static_cast<double>(out));
        return BAD_VALUE;
    }

    out = static_cast<float>(value.GetDouble());
    return OK;
}

} /* namespace android */
