/*
 * Implements a variant value that can hold maps and lists of further values, with deep copying,
 * comparison, merge, diff and JSON conversion. Children are held by shared pointers, but copying a
 * value duplicates the whole subtree, so copies never share nodes. A null child pointer is treated
 * as Undefined throughout, mostly by way of valueOrUndefined(). The tree operations recurse
 * through the children, and none of them takes a lock.
 */
#include "qx/kvalue.h"

#include <cmath>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace tavrin::qx {
namespace {

// Returns a reference either to the child itself or to one shared Undefined value, so callers can
// compare and convert without testing for null. The reference to a child is valid only as long as
// that child lives.
const KValue& valueOrUndefined(const pKValue& child) {
    static const KValue undefined;
    return child ? *child : undefined;
}

// Copies hold no null children: a null child becomes an Undefined node.
pKValue copyChild(const pKValue& child) {
    // The KValue copy constructor calls copyChildren() again for nested containers, which is what
    // makes the copy deep.
    return std::make_shared<KValue>(valueOrUndefined(child));
}

KValue::Map copyChildren(const KValue::Map& children) {
    KValue::Map copy;
    for (const auto& [key, child] : children) {
        // The source is walked in key order, so each new key belongs at the end and the hint saves
        // a search.
        copy.emplace_hint(copy.end(), key, copyChild(child));
    }
    return copy;
}

KValue::List copyChildren(const KValue::List& children) {
    KValue::List copy;
    copy.reserve(children.size());
    for (const auto& child : children) {
        copy.push_back(copyChild(child));
    }
    return copy;
}

// Compares as integers, because converting the integer to double could round it: 9007199254740993
// would become 9007199254740992.0 and wrongly match that number. The range check comes before the
// cast, as casting a double outside the int64 range is undefined. NaN fails the `trunc` test and
// infinities fail the range test.
bool wholeNumberEquals(std::int64_t whole, double number) {
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    return std::trunc(number) == number && number >= -kLimit && number < kLimit &&
           static_cast<std::int64_t>(number) == whole;
}

// Chosen at compile time for each pair of held types. Integers and doubles compare by numeric
// value, so 1 equals 1.0, but other mixed pairs differ, so true does not equal 1. A NaN is unequal
// to itself, and so is any tree that contains one.
template <class A, class B>
bool alternativesEqual(const A& lhs, const B& rhs) {
    if constexpr (std::is_same_v<A, KValue::Map> && std::is_same_v<B, KValue::Map>) {
        if (lhs.size() != rhs.size()) {
            return false;
        }
        // Walking both maps in step works because equal maps list their keys in the same order;
        // the size check above keeps `right` from running past its end.
        for (auto left = lhs.begin(), right = rhs.begin(); left != lhs.end(); ++left, ++right) {
            if (left->first != right->first ||
                !(valueOrUndefined(left->second) == valueOrUndefined(right->second))) {
                return false;
            }
        }
        return true;
    } else if constexpr (std::is_same_v<A, KValue::List> && std::is_same_v<B, KValue::List>) {
        if (lhs.size() != rhs.size()) {
            return false;
        }
        for (std::size_t index = 0; index < lhs.size(); ++index) {
            if (!(valueOrUndefined(lhs[index]) == valueOrUndefined(rhs[index]))) {
                return false;
            }
        }
        return true;
    } else if constexpr (std::is_same_v<A, B>) {
        return lhs == rhs;
    } else if constexpr (std::is_same_v<A, std::int64_t> && std::is_same_v<B, double>) {
        return wholeNumberEquals(lhs, rhs);
    } else if constexpr (std::is_same_v<A, double> && std::is_same_v<B, std::int64_t>) {
        return wholeNumberEquals(rhs, lhs);
    } else {
        return false;
    }
}

// `other` is not Undefined.
void mergeInto(KValue& target, const KValue& other) {
    auto* targetChildren = target.getMap();
    const auto* otherChildren = other.getMap();
    // Only two maps are merged key by key. In any other case, two lists included, `other` replaces
    // the target as a whole.
    if (targetChildren == nullptr || otherChildren == nullptr) {
        target = other;
        return;
    }
    for (const auto& [key, theirs] : *otherChildren) {
        auto& ours = (*targetChildren)[key];
        // An Undefined value on the other side never overwrites ours, but its key is still added
        // if we lack it. Merging {a: Undefined, b: 2} into {a: 1} gives {a: 1, b: 2}.
        if (!theirs || theirs->isUndefined()) {
            if (!ours) {
                ours = std::make_shared<KValue>();
            }
        } else if (ours && ours->isMap() && theirs->isMap()) {
            mergeInto(*ours, *theirs);
        } else {
            // Copies the subtree, so later changes to the merged tree do not reach `other`.
            ours = std::make_shared<KValue>(*theirs);
        }
    }
}

// Collects the entries of `ours` that are new or different from `base`. With ours {a: 1, b: {x: 1,
// y: 2}} and base {a: 1, b: {x: 1, y: 3}, c: 4} the result is {b: {y: 2}}, plus {c: Undefined}
// when removed keys are included.
KValue::Map diffMaps(const KValue::Map& ours, const KValue::Map& base, bool includeRemoved) {
    KValue::Map changes;
    for (const auto& [key, child] : ours) {
        const auto found = base.find(key);
        if (found == base.end()) {
            changes.emplace(key, copyChild(child));
            continue;
        }
        const KValue& mine = valueOrUndefined(child);
        const KValue& theirs = valueOrUndefined(found->second);
        if (mine.isMap() && theirs.isMap()) {
            auto nested = diffMaps(*mine.getMap(), *theirs.getMap(), includeRemoved);
            // A nested map without changes is left out, so the result has no empty branches for
            // unchanged subtrees.
            if (!nested.empty()) {
                changes.emplace(key, std::make_shared<KValue>(KValue(nested)));
            }
        } else if (!(mine == theirs)) {
            changes.emplace(key, copyChild(child));
        }
    }
    // An Undefined value marks a removed key. merge() does not act on that mark as a deletion: it
    // keeps the value it already has.
    if (includeRemoved) {
        for (const auto& entry : base) {
            if (!ours.contains(entry.first)) {
                changes.emplace(entry.first, std::make_shared<KValue>());
            }
        }
    }
    return changes;
}

bool isRunTimeKey(const std::string& key) {
    return key.starts_with("__");
}

}  // namespace

KValue::KValue(const char* value) {
    // A null pointer leaves the value Undefined, since constructing a std::string from null is not
    // allowed.
    if (value != nullptr) {
        data_ = std::string(value);
    }
}

KValue::KValue(const Map& children) : data_(copyChildren(children)) {}

KValue::KValue(const List& children) : data_(copyChildren(children)) {}

KValue::KValue(const KValue& other) {
    // Copying the variant directly would copy only the child pointers, and both values would then
    // share their children.
    std::visit(
        [this](const auto& held) {
            using Held = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, Map> || std::is_same_v<Held, List>) {
                data_ = copyChildren(held);
            } else {
                data_ = held;
            }
        },
        other.data_);
}

KValue::KValue(KValue&& other) noexcept : data_(std::move(other.data_)) {
    // A moved-from variant keeps its old alternative with unspecified content, so it is reset to
    // make the source reliably Undefined.
    other.data_ = std::monostate{};
}

KValue& KValue::operator=(const KValue& other) {
    if (this == &other) {
        return *this;
    }
    // The copy is complete before the old content goes, so `other` may be one of this value's own
    // descendants, and a failed allocation leaves this value unchanged.
    KValue copy(other);
    data_ = std::move(copy.data_);
    return *this;
}

KValue& KValue::operator=(KValue&& other) noexcept {
    if (this != &other) {
        // Take the content out first: `other` may be one of our children, which the
        // assignment below destroys.
        Data taken = std::move(other.data_);
        other.data_ = std::monostate{};
        data_ = std::move(taken);
    }
    return *this;
}

KValue::~KValue() = default;

KValueType KValue::getType() const noexcept {
    // The enum has to follow the order of the variant's alternatives, with index 0 mapping to -1.
    // Adding or reordering an alternative means changing both.
    return static_cast<KValueType>(static_cast<int>(data_.index()) - 1);
}

// Works on a deep copy, so neither input changes. A null or Undefined `other` yields just the
// copy.
pKValue KValue::merge(const pKValue& other) const {
    auto merged = std::make_shared<KValue>(*this);
    if (other && !other->isUndefined()) {
        mergeInto(*merged, *other);
    }
    return merged;
}

pKValue KValue::diff(const pKValue& base, bool includeRemoved) const {
    const auto* children = getMap();
    // Without two maps there is nothing to compare key by key, so the result is a full copy of
    // this value, even when it equals `base`.
    if (children == nullptr || !base || !base->isMap()) {
        return std::make_shared<KValue>(*this);
    }
    auto changes = std::make_shared<KValue>();
    // Two equal maps give an empty map here, not an Undefined value.
    changes->data_ = diffMaps(*children, *base->getMap(), includeRemoved);
    return changes;
}

// Drops keys starting with "__" at every level, including maps inside lists. It edits the child
// nodes in place, so other holders of those nodes see the change.
void KValue::removeRunTimeVars() {
    if (auto* children = getMap()) {
        std::erase_if(*children, [](const auto& entry) { return isRunTimeKey(entry.first); });
        for (auto& entry : *children) {
            if (entry.second) {
                entry.second->removeRunTimeVars();
            }
        }
    } else if (auto* items = getList()) {
        for (auto& item : *items) {
            if (item) {
                item->removeRunTimeVars();
            }
        }
    }
}

void KValue::clear() noexcept {
    data_ = std::monostate{};
}

void KValue::setValue(const KValue& value) {
    *this = value;
}

void KValue::setValue(KValue&& value) {
    *this = std::move(value);
}

void KValue::setValue(const std::string& text) {
    data_ = text;
}

void KValue::setValue(const char* text) {
    *this = KValue(text);
}

pKValue KValue::operator[](const std::vector<std::string>& path) {
    pKValue reached;
    // The limit is checked before anything is touched, so a path that is too long returns null and
    // creates nothing. An empty path also returns null.
    if (path.size() >= kMaxTreeDepth) {
        return reached;
    }
    KValue* node = this;
    for (const auto& key : path) {
        if (!node->isMap()) {
            // Any value that stands in the way is discarded: following {"a", "b"} through {a: 5}
            // replaces the 5 with a map holding a new Undefined b.
            node->data_ = Map{};
        }
        auto& child = (*node->getMap())[key];
        if (!child) {
            child = std::make_shared<KValue>();
        }
        reached = child;
        node = reached.get();
    }
    return reached;
}

pKValue KValue::getChildIfSet(const std::string& key) const {
    const auto* children = getMap();
    if (children == nullptr) {
        return nullptr;
    }
    const auto found = children->find(key);
    // A key that is absent, null or Undefined gives the same null result, so callers cannot tell
    // these cases apart.
    if (found == children->end() || !found->second || found->second->isUndefined()) {
        return nullptr;
    }
    return found->second;
}

bool KValue::operator==(const KValue& other) const {
    return std::visit([](const auto& lhs, const auto& rhs) { return alternativesEqual(lhs, rhs); },
                      data_, other.data_);
}

nlohmann::json KValue::toJson() const {
    return std::visit(
        [](const auto& held) -> nlohmann::json {
            using Held = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, std::monostate>) {
                return nullptr;
            } else if constexpr (std::is_same_v<Held, double>) {
                // JSON has no notation for NaN or infinity, so they are written as null and come
                // back from fromJson() as Undefined.
                return std::isfinite(held) ? nlohmann::json(held) : nlohmann::json(nullptr);
            } else if constexpr (std::is_same_v<Held, Map>) {
                auto object = nlohmann::json::object();
                for (const auto& [key, child] : held) {
                    object.emplace(key, valueOrUndefined(child).toJson());
                }
                return object;
            } else if constexpr (std::is_same_v<Held, List>) {
                auto array = nlohmann::json::array();
                for (const auto& child : held) {
                    array.push_back(valueOrUndefined(child).toJson());
                }
                return array;
            } else {
                return held;
            }
        },
        data_);
}

KValue KValue::fromJson(const nlohmann::json& json) {
    using Type = nlohmann::json::value_t;
    KValue value;
    switch (json.type()) {
        case Type::boolean:
            value.data_ = json.get<bool>();
            break;
        case Type::number_integer:
            value.data_ = json.get<std::int64_t>();
            break;
        case Type::number_unsigned:
            value.data_ = integerData(json.get<std::uint64_t>());
            break;
        case Type::number_float:
            value.data_ = json.get<double>();
            break;
        case Type::string:
            value.data_ = json.get<std::string>();
            break;
        case Type::object: {
            Map children;
            for (const auto& [key, child] : json.items()) {
                children.emplace(key, std::make_shared<KValue>(fromJson(child)));
            }
            value.data_ = std::move(children);
            break;
        }
        case Type::array: {
            List items;
            items.reserve(json.size());
            for (const auto& child : json) {
                items.push_back(std::make_shared<KValue>(fromJson(child)));
            }
            value.data_ = std::move(items);
            break;
        }
        // These leave `value` Undefined, so null children of an object keep their keys and null
        // array items keep their positions.
        case Type::null:
        case Type::binary:
        case Type::discarded:
            break;
    }
    return value;
}

}  // namespace tavrin::qx
