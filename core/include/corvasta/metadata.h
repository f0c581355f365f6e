// JSON-like metadata values attached to records.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvasta {

class MetadataValue;
using MetadataList = std::vector<MetadataValue>;
using MetadataMap = std::map<std::string, MetadataValue, std::less<>>;

// The seven kinds; the numeric value is the tag stored in every file.
enum class MetadataKind : std::uint8_t {
    String = 1,
    Integer = 2,
    Float = 3,
    Bool = 4,
    Null = 5,
    List = 6,
    Map = 7,
};

// Deepest nesting of lists and maps below a record's metadata map that the files accept
// (a map of scalars is depth 1). Deeper values are refused on write and on read.
inline constexpr std::size_t kMaxMetadataDepth = 256;

class MetadataValue {
public:
    MetadataValue() : v_(std::in_place_index<4>) {}  // Null

    static MetadataValue string(std::string s) { return MetadataValue(Storage(std::in_place_index<0>, std::move(s))); }
    static MetadataValue integer(std::int64_t i) { return MetadataValue(Storage(std::in_place_index<1>, i)); }
    static MetadataValue floating(double d) { return MetadataValue(Storage(std::in_place_index<2>, d)); }
    static MetadataValue boolean(bool b) { return MetadataValue(Storage(std::in_place_index<3>, b)); }
    static MetadataValue null() { return MetadataValue(); }
    static MetadataValue list(MetadataList l) { return MetadataValue(Storage(std::in_place_index<5>, std::move(l))); }
    static MetadataValue map(MetadataMap m) {
        return MetadataValue(Storage(std::in_place_index<6>, Boxed(std::move(m))));
    }

    MetadataKind kind() const noexcept { return static_cast<MetadataKind>(v_.index() + 1); }
    bool is_string() const noexcept { return v_.index() == 0; }
    bool is_integer() const noexcept { return v_.index() == 1; }
    bool is_float() const noexcept { return v_.index() == 2; }
    bool is_bool() const noexcept { return v_.index() == 3; }
    bool is_null() const noexcept { return v_.index() == 4; }
    bool is_list() const noexcept { return v_.index() == 5; }
    bool is_map() const noexcept { return v_.index() == 6; }

    const std::string& as_string() const { return std::get<0>(v_); }
    std::int64_t as_integer() const { return std::get<1>(v_); }
    double as_float() const { return std::get<2>(v_); }
    bool as_bool() const { return std::get<3>(v_); }
    const MetadataList& as_list() const { return std::get<5>(v_); }
    MetadataList& as_list() { return std::get<5>(v_); }
    const MetadataMap& as_map() const { return std::get<6>(v_).get(); }
    MetadataMap& as_map() { return std::get<6>(v_).get(); }

    // Kind-strict structural equality: different kinds are never equal, floats compare
    // with IEEE equality (NaN is unequal to itself, 0.0 equals -0.0).
    friend bool operator==(const MetadataValue& a, const MetadataValue& b);

private:
    // A nested map lives on the heap: values (and so every entry of a metadata map) stay the
    // size of a string, where a map in place would make each 16 bytes larger.
    struct Boxed {
        explicit Boxed(MetadataMap m);
        Boxed(const Boxed& o);
        Boxed(Boxed&&) noexcept = default;
        Boxed& operator=(const Boxed& o);
        Boxed& operator=(Boxed&&) noexcept = default;
        ~Boxed();
        // A moved-from box holds no map: it reads as an empty one.
        const MetadataMap& get() const;
        MetadataMap& get();
        std::unique_ptr<MetadataMap> p;
    };
    using Storage = std::variant<std::string, std::int64_t, double, bool, std::monostate,
                                 MetadataList, Boxed>;
    explicit MetadataValue(Storage v) : v_(std::move(v)) {}

    Storage v_;
};

}  // namespace corvasta
