/*
 * Checks and decodes msgpack request bodies. IsValidMsgpack walks the bytes with SkipValue, which
 * only moves an offset and weighs every declared length against the bytes left.
 * MsgpackElementReader then decodes the checked body one element at a time with the msgpack-c
 * unpacker held in State, and opens a top-level array itself. ToValue turns each decoded object
 * into a json::Value, and TimestampValue with CivilFromDays gives timestamps their date text.
 */
#include "proxy/engine/msgpack_elements.h"

#include <msgpack.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/json.h"

namespace velkor::proxy {
namespace {

// Big-endian unsigned read of n bytes, n at most 8: the bytes 0x01 0x02 give 258.
uint64_t LoadBig(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Advances *pos past one value; false when it is incomplete or malformed.
bool SkipValue(std::string_view body, size_t* pos, int depth) {
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  const size_t n = body.size();
  if (*pos >= n) return false;
  const unsigned char b = p[(*pos)++];
  // Compares with the bytes left instead of adding to *pos, so a huge declared length cannot wrap
  // the sum.
  auto take = [&](size_t bytes) {
    if (n - *pos < bytes) return false;
    *pos += bytes;
    return true;
  };
  // Reads a big-endian length of `width` bytes into *len.
  auto length = [&](size_t width, uint64_t* len) {
    if (n - *pos < width) return false;
    *len = LoadBig(p + *pos, width);
    *pos += width;
    return true;
  };
  auto items = [&](uint64_t count) {
    // Each container level adds one to depth, and at kMsgpackMaxDepth the body is refused before
    // any of its items is read.
    if (depth >= kMsgpackMaxDepth) return false;
    // Every item takes at least one byte: a larger count is a lie.
    if (count > n - *pos) return false;
    for (uint64_t i = 0; i < count; ++i) {
      if (!SkipValue(body, pos, depth + 1)) return false;
    }
    return true;
  };
  uint64_t len = 0;
  // These tags are the whole value: positive and negative fixint, nil, false and true.
  if (b <= 0x7f || b >= 0xe0 || b == 0xc0 || b == 0xc2 || b == 0xc3) return true;
  // In a fixmap the low four bits count pairs, and each pair is a key and a value, so 0x82 means
  // four values to skip.
  if (b >= 0x80 && b <= 0x8f) return items(2 * uint64_t{b & 0x0fu});
  if (b >= 0x90 && b <= 0x9f) return items(b & 0x0fu);
  if (b >= 0xa0 && b <= 0xbf) return take(b & 0x1fu);
  switch (b) {
    case 0xc4:
    case 0xd9:
      return length(1, &len) && take(len);
    case 0xc5:
    case 0xda:
      return length(2, &len) && take(len);
    case 0xc6:
    case 0xdb:
      return length(4, &len) && take(len);
    // In ext 8/16/32, one type byte follows the length, hence len + 1.
    case 0xc7:
      return length(1, &len) && take(len + 1);
    case 0xc8:
      return length(2, &len) && take(len + 1);
    case 0xc9:
      return length(4, &len) && take(len + 1);
    case 0xca:
    case 0xce:
    case 0xd2:
      return take(4);
    case 0xcb:
    case 0xcf:
    case 0xd3:
      return take(8);
    case 0xcc:
    case 0xd0:
      return take(1);
    case 0xcd:
    case 0xd1:
      return take(2);
    case 0xd4:
      return take(2);
    case 0xd5:
      return take(3);
    case 0xd6:
      return take(5);
    case 0xd7:
      return take(9);
    case 0xd8:
      return take(17);
    // Array 16/32 counts items, while map 16/32 counts pairs and so doubles the count; a doubled
    // 32-bit count still fits in uint64_t.
    case 0xdc:
      return length(2, &len) && items(len);
    case 0xdd:
      return length(4, &len) && items(len);
    case 0xde:
      return length(2, &len) && items(2 * len);
    case 0xdf:
      return length(4, &len) && items(2 * len);
    default:
      return false;  // 0xc1 is never used
  }
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  // Worked from the epoch: z = 0 becomes 719468, era 4, day of era 135080, year of era 369, and
  // day 306 of a year counted from March, so mp is 10, which gives 1970-01-01.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are counted from March so that the leap day comes last; mp 10 and 11 are January and
  // February of the next year, hence the + 1 on the year.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2 ? 1 : 0);
}

// RFC 3339 in UTC, with nine fraction digits when the nanoseconds are not
// zero. A time outside the years 0000 to 9999 has no RFC 3339 form: it stays
// the number of seconds.
json::Value TimestampValue(const msgpack_timestamp& ts) {
  // Division truncates toward zero, so a negative time borrows from the day before: tv_sec -1
  // gives days -1 and secs 86399, which is 1969-12-31T23:59:59Z.
  int64_t days = ts.tv_sec / 86400;
  int64_t secs = ts.tv_sec % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days, &year, &month, &day);
  if (year < 0 || year > 9999) return json::Value(static_cast<double>(ts.tv_sec));
  char text[48];
  int len = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d",
                          static_cast<int>(year), month, day, static_cast<int>(secs / 3600),
                          static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  if (ts.tv_nsec != 0) {
    len += std::snprintf(text + len, sizeof text - len, ".%09u", ts.tv_nsec);
  }
  text[len++] = 'Z';
  return json::Value(std::string(text, len));
}

json::Value ToValue(const msgpack_object& o) {
  switch (o.type) {
    case MSGPACK_OBJECT_NIL:
      return json::Value();
    case MSGPACK_OBJECT_BOOLEAN:
      return json::Value(o.via.boolean);
    case MSGPACK_OBJECT_POSITIVE_INTEGER:
      return json::Value(static_cast<double>(o.via.u64));
    case MSGPACK_OBJECT_NEGATIVE_INTEGER:
      return json::Value(static_cast<double>(o.via.i64));
    // The decoder widens float32 into via.f64, so both widths read the same field.
    case MSGPACK_OBJECT_FLOAT32:
    case MSGPACK_OBJECT_FLOAT64:
      // JSON has no form for these; a decoded value never holds one.
      if (!std::isfinite(o.via.f64)) return json::Value();
      return json::Value(o.via.f64);
    case MSGPACK_OBJECT_STR:
      return json::Value(std::string_view(o.via.str.ptr, o.via.str.size));
    case MSGPACK_OBJECT_BIN:
      return json::Value(std::string_view(o.via.bin.ptr, o.via.bin.size));
    case MSGPACK_OBJECT_EXT: {
      msgpack_timestamp ts;
      // Extension type -1 is the msgpack timestamp. A nanosecond field of a billion or more is no
      // valid time and falls through to the raw-bytes string.
      if (o.via.ext.type == -1 && msgpack_object_to_timestamp(&o, &ts) && ts.tv_nsec < 1000000000) {
        return TimestampValue(ts);
      }
      return json::Value(std::string_view(o.via.ext.ptr, o.via.ext.size));
    }
    case MSGPACK_OBJECT_ARRAY: {
      json::Array items;
      items.reserve(o.via.array.size);
      for (uint32_t i = 0; i < o.via.array.size; ++i) items.push_back(ToValue(o.via.array.ptr[i]));
      return json::Value(std::move(items));
    }
    case MSGPACK_OBJECT_MAP: {
      json::Object fields;
      for (uint32_t i = 0; i < o.via.map.size; ++i) {
        const msgpack_object& k = o.via.map.ptr[i].key;
        std::string key;
        // String and binary keys are used as their bytes. Any other key is converted like a value:
        // a result that is a string, such as a timestamp key, is used as it is, and anything else
        // as its JSON text.
        if (k.type == MSGPACK_OBJECT_STR) {
          key.assign(k.via.str.ptr, k.via.str.size);
        } else if (k.type == MSGPACK_OBJECT_BIN) {
          key.assign(k.via.bin.ptr, k.via.bin.size);
        } else {
          const json::Value kv = ToValue(k);
          if (kv.IsString()) {
            key = kv.AsString();
          } else {
            json::Write(kv, &key);
          }
        }
        fields.Set(key, ToValue(o.via.map.ptr[i].val));
      }
      return json::Value(std::move(fields));
    }
  }
  return json::Value();
}

}  // namespace

struct MsgpackElementReader::State {
  msgpack_unpacked unpacked;
};

bool IsValidMsgpack(std::string_view body) {
  if (body.empty()) return false;
  size_t pos = 0;
  while (pos < body.size()) {
    if (!SkipValue(body, &pos, 0)) return false;
  }
  return true;
}

MsgpackElementReader::MsgpackElementReader(std::string_view body) : body_(body), state_(new State) {
  // The unpacker owns the memory of decoded objects until msgpack_unpacked_destroy runs in the
  // destructor; copying is deleted so that happens once.
  msgpack_unpacked_init(&state_->unpacked);
}

MsgpackElementReader::~MsgpackElementReader() {
  msgpack_unpacked_destroy(&state_->unpacked);
  delete state_;
}

bool MsgpackElementReader::Next(json::Value* element) {
  const auto* p = reinterpret_cast<const unsigned char*>(body_.data());
  // A top-level array is opened here, so that only one item at a time is
  // decoded, never the whole body.
  while (array_left_ == 0) {
    if (pos_ >= body_.size()) return false;
    const unsigned char b = p[pos_];
    size_t header = 0;
    // An empty array (0x90) leaves array_left_ at 0, so the loop moves on to the next top-level
    // value and the array yields no elements.
    if (b >= 0x90 && b <= 0x9f) {
      array_left_ = b & 0x0fu;
      header = 1;
    } else if (b == 0xdc && body_.size() - pos_ >= 3) {
      array_left_ = LoadBig(p + pos_ + 1, 2);
      header = 3;
    } else if (b == 0xdd && body_.size() - pos_ >= 5) {
      array_left_ = LoadBig(p + pos_ + 1, 4);
      header = 5;
    } else {
      break;  // any other value is an element itself
    }
    pos_ += header;
  }
  // Counts off the item about to be decoded. An item that is itself an array is decoded whole, not
  // opened.
  if (array_left_ > 0) --array_left_;
  if (msgpack_unpack_next(&state_->unpacked, body_.data(), body_.size(), &pos_) !=
      MSGPACK_UNPACK_SUCCESS) {
    // After a failed decode the reader stays at the end, so each later call returns false.
    pos_ = body_.size();
    array_left_ = 0;
    return false;
  }
  *element = ToValue(state_->unpacked.data);
  return true;
}

}  // namespace velkor::proxy
