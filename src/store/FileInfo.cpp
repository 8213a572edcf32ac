#include "store/FileInfo.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/FatalExit.h"
#include "base/Settings.h"
#include "platform/Log.h"
#include "store/DBConnection.h"

namespace {

// Walks the keys of one object in a fixed order; the first key present with
// another JSON type stops the walk for every key after it. A member that
// cannot hold what the server sent (a number beyond its range, a text with
// a NUL) is refused: when the caller asked for refusals, the first one is
// named and the walk stops; otherwise the member is taken as absent.
class ItemReader {
public:
    ItemReader(const json_t* item, std::string* refused) : item_(item), refused_(refused) {}

    void decimal(const char* key, int64_t& field) {
        const json_t* v = next(key, JSON_STRING);
        if (!v) return;
        int64_t value;
        if (decimalInRange(json_string_value(v), value)) {
            field = value;
        } else {
            refuse(key);
        }
    }
    void text(const char* key, std::string& field) {
        const json_t* v = next(key, JSON_STRING);
        if (!v) return;
        const size_t n = json_string_length(v);
        if (refused_ && std::memchr(json_string_value(v), '\0', n)) {
            refuse(key);
            return;
        }
        field.assign(json_string_value(v), n);
    }
    void integer(const char* key, int32_t& field) {
        json_int_t value;
        if (number(key, INT32_MIN, INT32_MAX, value)) field = static_cast<int32_t>(value);
    }
    void integer(const char* key, int64_t& field) {
        json_int_t value;
        if (number(key, INT64_MIN, INT64_MAX, value)) field = value;
    }
    // Seconds on the wire, milliseconds in the field.
    void seconds(const char* key, int64_t& field) {
        json_int_t value;
        if (number(key, INT64_MIN / 1000, INT64_MAX / 1000, value)) field = value * 1000;
    }

private:
    const json_t* next(const char* key, json_type wanted) {
        if (stopped_) return nullptr;
        const json_t* v = json_object_get(item_, key);
        if (!v) return nullptr;
        if (json_typeof(v) != wanted) {
            stopped_ = true;
            return nullptr;
        }
        return v;
    }

    // An integer member. A real number is of another type, unless no
    // integer member could hold it either: that is a number out of range.
    bool number(const char* key, json_int_t low, json_int_t high, json_int_t& out) {
        if (stopped_) return false;
        const json_t* v = json_object_get(item_, key);
        if (!v) return false;
        if (json_is_integer(v)) {
            out = json_integer_value(v);
            if (out >= low && out <= high) return true;
            refuse(key);
            return false;
        }
        if (json_is_real(v)) {
            const double d = json_real_value(v);
            if (!(d >= static_cast<double>(low) && d <= static_cast<double>(high))) {
                refuse(key);
                return false;
            }
        }
        stopped_ = true;
        return false;
    }

    void refuse(const char* key) {
        if (!refused_) return;
        if (refused_->empty()) *refused_ = key;
        stopped_ = true;
    }

    const json_t* item_;
    std::string* refused_;
    bool stopped_ = false;
};

}  // namespace

FileInfo::FileInfo(const json_t* item) {
    read(item, nullptr);
}

bool FileInfo::readServerItem(const json_t* item, FileInfo& out, std::string& member) {
    out = FileInfo();
    member.clear();
    out.read(item, &member);
    return member.empty();
}

void FileInfo::read(const json_t* item, std::string* refused) {
    if (item) {
        ItemReader r(item, refused);
        r.decimal("fileId", fileId);
        r.decimal("ownerId", ownerId);
        r.decimal("creatorId", creatorId);
        r.text("fileName", fileName);
        r.decimal("parentId", parentId);
        r.text("path", path);
        r.integer("type", type);
        r.integer("currentVersion", currentVersion);
        r.integer("latestVer", latestVersion);
        r.integer("status", r_status);
        r.integer("actions", actions);
        r.integer("fileSize", fileSize);
        r.integer("currentVersionSize", currentVersionSize);
        r.seconds("ctime", ctime);
        r.decimal("lockedByUser", lockUser);
        r.text("lockedByUserName", lockUserName);
    }
    logOut("fileSize:%llu, actions:%d, cTime:%lld\n", static_cast<unsigned long long>(fileSize), actions,
           static_cast<long long>(ctime));
    if (type == TYPE_FILE) {
        if (!(actions & RIGHT_DOWNLOAD)) {
            logOut("not allowed to download this file\n");
            l_status = NO_PERMISSION;
        }
    } else if (!(actions & RIGHT_SEE)) {
        logOut("not allowed to see this folder\n");
        l_status = NO_PERMISSION;
    }
}

FileInfo::FileInfo(int32_t type, int64_t ownerId, const std::string& fileName, int32_t l_status,
                   int64_t parentId, const std::string& path, int64_t currentVersionSize)
    : ownerId(ownerId),
      creatorId(userId),
      fileName(fileName),
      l_status(l_status),
      parentId(parentId),
      path(path),
      currentVersionSize(currentVersionSize),
      type(type) {}

std::string FileInfo::toJson() const {
    struct JsonDeleter {
        void operator()(json_t* j) const { json_decref(j); }
    };
    std::unique_ptr<json_t, JsonDeleter> obj(json_object());
    // A member that cannot be built (text that is not UTF-8) leaves no
    // complete text, which is the same failure as an encoder without output.
    bool complete = obj != nullptr;
    auto put = [&](const char* key, json_t* value) {
        if (complete && json_object_set_new(obj.get(), key, value) != 0) complete = false;
    };
    put("fileId", json_string(toDecimalString(fileId).c_str()));
    put("ownerId", json_string(toDecimalString(ownerId).c_str()));
    put("creatorId", json_string(toDecimalString(creatorId).c_str()));
    put("fileName", json_stringn(fileName.data(), fileName.size()));
    put("parentId", json_string(toDecimalString(parentId).c_str()));
    put("path", json_stringn(path.data(), path.size()));
    put("type", json_integer(type));
    put("fileType", json_integer(fileType));
    put("currentVersion", json_integer(currentVersion));
    put("latestVer", json_integer(latestVersion));
    put("status", json_integer(r_status));
    put("actions", json_integer(actions));
    put("fileSize", json_integer(fileSize));
    put("currentVersionSize", json_integer(currentVersionSize));
    char* text = complete ? json_dumps(obj.get(), JSON_PRESERVE_ORDER) : nullptr;
    if (!text) fatalExit(6);
    std::string out(text);
    free(text);
    return out;
}

std::string toDecimalString(int64_t value) {
    return std::to_string(value);
}

std::string toUnsignedDecimalString(uint64_t value) {
    return std::to_string(value);
}
