#pragma once

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "qx/errors.h"
#include "qx/export.h"

namespace tavrin::qx {

class KValue;
using pKValue = std::shared_ptr<KValue>;

// Values are walked recursively (copies, comparisons, merges, diffs, JSON), so a tree is kept at
// most this many levels deep, its root being the first: the JSON loader refuses a file nested
// deeper, and whatever makes a path into a tree refuses one (or a value stored at its end) that
// would reach deeper.
inline constexpr std::size_t kMaxTreeDepth = 512;

// Undefined (-1) is "no value" and Map (4) a map of named children; the rest are the core's own.
enum class KValueType : int {
    Undefined = -1,
    Bool = 0,
    Int = 1,  // 64-bit signed
    Double = 2,
    String = 3,
    Map = 4,
    List = 5,
};

// A dynamic value: nothing, a scalar, a map of named children or a list of children.
// Copies are deep and a value never shares children with another value; only the live pointers a
// tree hands out alias its nodes. A null child pointer counts as a child with no value.
// Not thread-safe: a node of a tree is touched only while its tree's lock is held.
class QX_API KValue {
public:
    using Map = std::map<std::string, pKValue>;
    using List = std::vector<pKValue>;

    KValue() noexcept = default;
    explicit KValue(bool value) noexcept : data_(value) {}
    // Unsigned values beyond the 64-bit signed range are kept as Double, as JSON reading does.
    template <std::integral T>
    requires(!std::same_as<T, bool>) explicit KValue(T value) noexcept
        : data_(integerData(value)) {}
    template <std::floating_point T>
    explicit KValue(T value) noexcept : data_(static_cast<double>(value)) {}
    explicit KValue(std::string value) noexcept : data_(std::move(value)) {}
    // A null pointer gives Undefined.
    explicit KValue(const char* value);
    // The children are deep-copied: the new value owns all of its nodes.
    explicit KValue(const Map& children);
    explicit KValue(const List& children);

    KValue(const KValue& other);
    KValue(KValue&& other) noexcept;
    KValue& operator=(const KValue& other);
    KValue& operator=(KValue&& other) noexcept;
    ~KValue();

    KValueType getType() const noexcept;
    bool isUndefined() const noexcept { return getType() == KValueType::Undefined; }
    bool isMap() const noexcept { return getType() == KValueType::Map; }
    bool isList() const noexcept { return getType() == KValueType::List; }

    // The children, or null when this is not a Map (or not a List).
    Map* getMap() noexcept { return std::get_if<Map>(&data_); }
    const Map* getMap() const noexcept { return std::get_if<Map>(&data_); }
    List* getList() noexcept { return std::get_if<List>(&data_); }
    const List* getList() const noexcept { return std::get_if<List>(&data_); }

    // Strict reads: a text only from String, a bool only from Bool, a floating-point number from
    // Int or Double, an integer from Int or from a whole Double, both within the target's range.
    // An Undefined value gives NotFound (the same as a missing key); any other mismatch gives
    // InvalidArgument.
    template <class T>
    expected<T> getValue() const;
    template <class T>
    T getValueOr(T fallback) const;

    KValue deepCopy() const { return *this; }

    // A new value: this with `other` laid over it. For two Maps, keys only in this stay, a key
    // whose values are both Maps is merged recursively, a key whose value in `other` is Undefined
    // keeps this value (it is added, Undefined, only when absent), and any other value of `other`
    // replaces this one. Lists are replaced whole. A null or Undefined `other` gives a copy of
    // this; when either side is not a Map the result is a copy of `other`. Undefined never
    // overrides so that placeholders left by readers never wipe defaults underneath them.
    pKValue merge(const pKValue& other) const;

    // A new value: what this holds that `base` does not. For two Maps, each key of this whose
    // value differs from base's (deep equality) or is absent from base is kept, and a key whose
    // values are both Maps keeps their diff when it is not empty. Keys only in base come back as
    // Undefined when includeRemoved is true and are left out otherwise. When this is not a Map or
    // base is null or not a Map, the result is a copy of this.
    pKValue diff(const pKValue& base, bool includeRemoved) const;

    // Removes, in place and at every depth (Lists included), each Map entry whose key begins
    // with "__": the convention for run-time values that scripts keep in a configuration.
    void removeRunTimeVars();

    // Makes this node Undefined in place: the same object stays where it is in its tree.
    void clear() noexcept;

    // Replaces the content in place, so live pointers to this node stay valid. A copied argument
    // is copied before anything changes, so it may be one of this node's ancestors (this node
    // itself changes nothing). A moved argument may be a descendant, never an ancestor.
    void setValue(const KValue& value);
    void setValue(KValue&& value);
    void setValue(const std::string& text);
    void setValue(const char* text);

    // A writer's access: the node at the path, made when missing. A node on the way that is not
    // a Map (Undefined included) is replaced by an empty Map. An empty path gives null, and so
    // does one of kMaxTreeDepth segments or more, whose end no tree may hold.
    pKValue operator[](const std::vector<std::string>& path);

    // The child named `key` when this is a Map holding it with a value, else null.
    pKValue getChildIfSet(const std::string& key) const;

    // Deep; Int and Double compare by numeric value, and a null child equals an Undefined one.
    bool operator==(const KValue& other) const;

    // JSON null is Undefined; integers are Int (unsigned ones beyond its range Double); objects
    // are Maps (written with keys in byte order). NaN and infinities are written as null.
    nlohmann::json toJson() const;
    static KValue fromJson(const nlohmann::json& json);

private:
    using Data = std::variant<std::monostate, bool, std::int64_t, double, std::string, Map, List>;

    template <std::integral T>
    static Data integerData(T value) noexcept {
        if constexpr (std::is_unsigned_v<T>) {
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return static_cast<double>(value);
            }
        }
        return static_cast<std::int64_t>(value);
    }

    template <std::integral T>
    static bool holdsWholeNumberFor(double value) noexcept {
        const double upper = std::ldexp(1.0, std::numeric_limits<T>::digits);
        const double lower = std::is_signed_v<T> ? -upper : 0.0;
        return std::trunc(value) == value && value >= lower && value < upper;
    }

    Data data_;
};

template <class T>
expected<T> KValue::getValue() const {
    if (isUndefined()) {
        return unexpected(QXErrc::NotFound);
    }
    if constexpr (std::same_as<T, bool> || std::same_as<T, std::string>) {
        if (const auto* held = std::get_if<T>(&data_)) {
            return *held;
        }
    } else if constexpr (std::floating_point<T>) {
        if (const auto* held = std::get_if<double>(&data_)) {
            return static_cast<T>(*held);
        }
        if (const auto* held = std::get_if<std::int64_t>(&data_)) {
            return static_cast<T>(*held);
        }
    } else if constexpr (std::integral<T>) {
        if (const auto* held = std::get_if<std::int64_t>(&data_)) {
            if (std::in_range<T>(*held)) {
                return static_cast<T>(*held);
            }
        } else if (const auto* whole = std::get_if<double>(&data_)) {
            if (holdsWholeNumberFor<T>(*whole)) {
                return static_cast<T>(*whole);
            }
        }
    } else {
        static_assert(sizeof(T) == 0, "KValue holds bool, integers, floating point and text");
    }
    return unexpected(QXErrc::InvalidArgument);
}

template <class T>
T KValue::getValueOr(T fallback) const {
    auto value = getValue<T>();
    return value ? std::move(*value) : std::move(fallback);
}

}  // namespace tavrin::qx
