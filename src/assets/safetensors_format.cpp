/*
 * Reads and writes the safetensors layout: an 8-byte little-endian header length, a JSON header,
 * then raw tensor bytes. read_safetensors_header reads the length and header text, then
 * parse_header_text walks the JSON with SafetensorsJsonCursor, filling tensor entries and string
 * metadata. validate_entries then checks each entry's byte range against its dtype, its shape and
 * the file size, and checks that no two ranges overlap. stored_tensor_byte_size is shared by the
 * reader and write_safetensors_file, so both accept the same dtypes and sizes. The writer builds
 * and pads the header text, then writes the data; it replaces a regular or missing target only
 * through a temporary sibling that is renamed into place.
 */
#include "assets/safetensors_format.h"

#include <ggml.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "assets/binary_file.h"
#include "assets/tensor_name.h"
#include "assets/tensor_storage_type.h"

namespace engine::assets {
namespace {

// Bounds the recursion of skip_value through skip_container, so deeply nested unknown metadata
// cannot exhaust the stack.
constexpr int kMaxSkipDepth = 64;

// A small JSON scanner over the header text, enough for the safetensors header.
class SafetensorsJsonCursor {
public:
    // The cursor holds only a view, so the header text must outlive it; pos_ only moves forward.
    explicit SafetensorsJsonCursor(std::string_view text) : text_(text) {}

    bool at_end() const { return pos_ >= text_.size(); }
    // Past the end this returns '\0', so comparing it with a real character is false there.
    // Callers still test at_end wherever a NUL byte in the text could match.
    char peek() const { return at_end() ? '\0' : text_[pos_]; }
    void advance() { ++pos_; }

    // These six characters are the C-locale isspace set, which is wider than JSON's four
    // whitespace characters.
    void skip_whitespace() {
        while (!at_end()) {
            const char c = text_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r') {
                break;
            }
            ++pos_;
        }
    }

    void expect_char(char c) {
        skip_whitespace();
        if (at_end() || text_[pos_] != c) {
            throw std::runtime_error(std::string("expected '") + c + "'");
        }
        ++pos_;
    }

    std::string parse_string() {
        skip_whitespace();
        if (at_end() || text_[pos_] != '"') {
            throw std::runtime_error("expected json string");
        }
        ++pos_;
        std::string out;
        while (true) {
            if (at_end()) {
                throw std::runtime_error("unterminated json string");
            }
            const char c = text_[pos_++];
            if (c == '"') {
                return out;
            }
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (at_end()) {
                throw std::runtime_error("invalid string escape");
            }
            const char e = text_[pos_++];
            switch (e) {
                case '"':
                    out.push_back('"');
                    break;
                case '\\':
                    out.push_back('\\');
                    break;
                case '/':
                    out.push_back('/');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u':
                    append_utf8(out, parse_unicode_escape());
                    break;
                default:
                    throw std::runtime_error("invalid string escape");
            }
        }
    }

    // Collects a run of digits and '-' and lets from_chars judge it. "1-2" leaves characters
    // unparsed and is reported invalid, and 9223372036854775808 is out of range. A '.' or exponent
    // ends the run and makes the caller fail on its next separator.
    std::int64_t parse_int64() {
        skip_whitespace();
        const std::size_t start = pos_;
        while (!at_end() && ((text_[pos_] >= '0' && text_[pos_] <= '9') || text_[pos_] == '-')) {
            ++pos_;
        }
        if (pos_ == start) {
            throw std::runtime_error("expected integer");
        }
        const std::string_view run = text_.substr(start, pos_ - start);
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(run.data(), run.data() + run.size(), value);
        if (error == std::errc::result_out_of_range) {
            throw std::runtime_error("integer out of range: " + std::string(run));
        }
        if (error != std::errc() || end != run.data() + run.size()) {
            throw std::runtime_error("invalid json integer: " + std::string(run));
        }
        return value;
    }

    // Accepts "[]" and "[1,2]". A trailing comma, as in "[1,]", fails because parse_int64 then
    // meets ']'.
    std::vector<std::int64_t> parse_int64_array() {
        skip_whitespace();
        if (peek() != '[') {
            throw std::runtime_error("expected '['");
        }
        advance();
        std::vector<std::int64_t> values;
        while (true) {
            skip_whitespace();
            if (peek() == ']' && !at_end()) {
                advance();
                return values;
            }
            values.push_back(parse_int64());
            skip_whitespace();
            if (at_end()) {
                throw std::runtime_error("invalid integer array");
            }
            const char c = text_[pos_++];
            if (c == ']') {
                return values;
            }
            if (c != ',') {
                throw std::runtime_error("invalid integer array");
            }
        }
    }

    // Every value must be a JSON string. With a repeated key, emplace keeps the first value.
    std::unordered_map<std::string, std::string> parse_string_map() {
        expect_char('{');
        std::unordered_map<std::string, std::string> out;
        while (true) {
            skip_whitespace();
            if (!at_end() && peek() == '}') {
                advance();
                return out;
            }
            std::string key = parse_string();
            expect_char(':');
            std::string value = parse_string();
            out.emplace(std::move(key), std::move(value));
            skip_whitespace();
            if (at_end()) {
                throw std::runtime_error("invalid string map object");
            }
            const char c = text_[pos_++];
            if (c == '}') {
                return out;
            }
            if (c != ',') {
                throw std::runtime_error("invalid string map object");
            }
        }
    }

    // Numbers are skipped through parse_int64, so a fractional value leaves its tail behind and
    // the enclosing container then fails. The end-of-text check comes before the depth check.
    void skip_value(int depth = 0) {
        skip_whitespace();
        if (at_end()) {
            throw std::runtime_error("unexpected end of json while skipping value");
        }
        if (depth > kMaxSkipDepth) {
            throw std::runtime_error("json nesting too deep while skipping value");
        }
        const char c = peek();
        if (c == '"') {
            parse_string();
        } else if (c == '{') {
            advance();
            skip_container('}', depth, true, "invalid json object while skipping value");
        } else if (c == '[') {
            advance();
            skip_container(']', depth, false, "invalid json array while skipping value");
        } else if ((c >= '0' && c <= '9') || c == '-') {
            parse_int64();
        } else if (!skip_literal("true") && !skip_literal("false") && !skip_literal("null")) {
            throw std::runtime_error("unsupported json value while skipping");
        }
    }

private:
    // For objects, each value must be preceded by a string key and ':'. An empty container is
    // accepted right after its opening character.
    void skip_container(char close, int depth, bool object, const char* error) {
        while (true) {
            skip_whitespace();
            if (!at_end() && peek() == close) {
                advance();
                return;
            }
            if (object) {
                parse_string();
                expect_char(':');
            }
            skip_value(depth + 1);
            skip_whitespace();
            if (at_end()) {
                throw std::runtime_error(error);
            }
            const char c = text_[pos_++];
            if (c == close) {
                return;
            }
            if (c != ',') {
                throw std::runtime_error(error);
            }
        }
    }

    // substr clamps at the end of the text, so a literal cut off by the end compares unequal and
    // returns false.
    bool skip_literal(std::string_view literal) {
        if (text_.substr(pos_, literal.size()) == literal) {
            pos_ += literal.size();
            return true;
        }
        return false;
    }

    // Exactly four hex digits in either case are required. For example, "00e9" gives 0xE9.
    std::uint32_t parse_hex4() {
        if (text_.size() - pos_ < 4) {
            throw std::runtime_error("invalid string escape");
        }
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = text_[pos_++];
            value <<= 4;
            if (h >= '0' && h <= '9') {
                value |= static_cast<std::uint32_t>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
                value |= static_cast<std::uint32_t>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
                value |= static_cast<std::uint32_t>(h - 'A' + 10);
            } else {
                throw std::runtime_error("invalid string escape");
            }
        }
        return value;
    }

    std::uint32_t parse_unicode_escape() {
        const std::uint32_t first = parse_hex4();
        if (first >= 0xDC00 && first <= 0xDFFF) {
            throw std::runtime_error("invalid string escape");
        }
        if (first < 0xD800 || first > 0xDBFF) {
            return first;
        }
        if (text_.substr(pos_, 2) != "\\u") {
            throw std::runtime_error("invalid string escape");
        }
        pos_ += 2;
        const std::uint32_t second = parse_hex4();
        if (second < 0xDC00 || second > 0xDFFF) {
            throw std::runtime_error("invalid string escape");
        }
        return 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
    }

    // Code points from parse_unicode_escape are at most 0x10FFFF, so four bytes are always enough.
    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// The object of one tensor; failures name the field being read.
SafetensorsTensorEntry parse_tensor_entry(SafetensorsJsonCursor& cursor, std::string name) {
    SafetensorsTensorEntry entry;
    entry.name = std::move(name);
    std::string field;
    try {
        cursor.expect_char('{');
        while (true) {
            field = cursor.parse_string();
            cursor.expect_char(':');
            if (field == "dtype") {
                entry.dtype = cursor.parse_string();
            } else if (field == "shape") {
                entry.shape = cursor.parse_int64_array();
            } else if (field == "data_offsets") {
                const std::vector<std::int64_t> offsets = cursor.parse_int64_array();
                if (offsets.size() != 2) {
                    throw std::runtime_error("must contain 2 entries");
                }
                if (offsets[0] < 0 || offsets[1] < 0) {
                    throw std::runtime_error("must be non-negative");
                }
                if (offsets[1] < offsets[0]) {
                    throw std::runtime_error("must be ordered begin <= end");
                }
                entry.begin = static_cast<std::uint64_t>(offsets[0]);
                entry.end = static_cast<std::uint64_t>(offsets[1]);
            } else {
                throw std::runtime_error("unsupported field");
            }
            // field is cleared so that a bad separator after a value is not blamed on that field.
            field.clear();
            cursor.skip_whitespace();
            const char c = cursor.peek();
            if (cursor.at_end() || (c != ',' && c != '}')) {
                throw std::runtime_error("invalid tensor object");
            }
            cursor.advance();
            if (c == '}') {
                return entry;
            }
        }
    } catch (const std::runtime_error& error) {
        // An empty field means the failure came while reading a key, so the error is rethrown
        // unchanged. Otherwise it reads, for example, "data_offsets: must contain 2 entries".
        if (field.empty()) throw;
        throw std::runtime_error(field + ": " + error.what());
    }
}

// Returns false when the header's object has closed.
bool parse_header_member(SafetensorsJsonCursor& cursor, const std::string& key, SafetensorsHeader& header) {
    // A closing '}' after a tensor entry is left unconsumed, and false is returned so the caller
    // stops. Any __metadata__ value that is not an object is skipped whole.
    cursor.expect_char(':');
    if (key != "__metadata__") {
        SafetensorsTensorEntry entry = parse_tensor_entry(cursor, key);
        header.tensors.emplace(key, std::move(entry));
        cursor.skip_whitespace();
        if (!cursor.at_end() && cursor.peek() == ',') {
            cursor.advance();
        } else if (!cursor.at_end() && cursor.peek() == '}') {
            return false;
        }
        return true;
    }
    cursor.skip_whitespace();
    if (cursor.peek() == '{' && !cursor.at_end()) {
        header.metadata = cursor.parse_string_map();
    } else {
        cursor.skip_value();
    }
    cursor.skip_whitespace();
    const char c = cursor.peek();
    if (cursor.at_end() || (c != ',' && c != '}')) {
        throw std::runtime_error("invalid metadata object");
    }
    cursor.advance();
    return c != '}';
}

// Failures inside a member name its key ("tensor <name>: ..." or
// "__metadata__: ...").
void parse_header_text(std::string_view text, SafetensorsHeader& header) {
    // Text after the closing brace is never examined, and a header "{}" yields no tensors.
    SafetensorsJsonCursor cursor(text);
    cursor.expect_char('{');
    while (true) {
        cursor.skip_whitespace();
        if (!cursor.at_end() && cursor.peek() == '}') {
            return;
        }
        const std::string key = cursor.parse_string();
        if (key != "__metadata__") {
            // ggml reads a name up to its first NUL byte: two names that
            // differ only after one would be taken for the same tensor.
            if (const std::optional<std::string> fault = tensor_name_fault(key)) {
                throw std::runtime_error(*fault + ": " + printable_tensor_name(key));
            }
            // The duplicate check runs before the member is parsed, so a repeated name throws
            // without its second object being read.
            if (header.tensors.count(key) != 0) {
                throw std::runtime_error("duplicate tensor name: " + printable_tensor_name(key));
            }
        }
        try {
            if (!parse_header_member(cursor, key, header)) return;
        } catch (const std::runtime_error& error) {
            // Wraps errors from a member with its key, as "tensor <name>: ..." or "__metadata__:
            // ...".
            throw std::runtime_error((key == "__metadata__" ? key : "tensor " + printable_tensor_name(key)) + ": " +
                                     error.what());
        }
    }
}

// The GCC/Clang builtin reports overflow, so this returns true only when the product fits in 64
// bits.
bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// Element sizes of safetensors dtypes that have no ggml counterpart.
std::optional<std::uint64_t> extra_dtype_size(const std::string& lower) {
    // Expects a lowercased dtype. These are tested before the ggml mapping is asked.
    if (lower == "f64" || lower == "u64") return 8;
    if (lower == "u32") return 4;
    if (lower == "u16") return 2;
    if (lower == "u8" || lower == "f8_e4m3" || lower == "f8_e5m2") return 1;
    return std::nullopt;
}

void validate_entries(const SafetensorsHeader& header, std::uint64_t file_size) {
    // read_safetensors_header checked that the header fits in the file, so data_start is at most
    // file_size and this cannot wrap. Offsets are relative to data_start.
    const std::uint64_t data_size = file_size - header.data_start;
    std::vector<const SafetensorsTensorEntry*> ordered;
    ordered.reserve(header.tensors.size());
    for (const auto& [name, entry] : header.tensors) {
        const std::optional<std::uint64_t> expected = stored_tensor_byte_size(entry.dtype, entry.shape, name);
        if (!expected) {
            throw std::runtime_error("safetensors tensor has unsupported dtype " + entry.dtype + ": " + name);
        }
        if (*expected != entry.end - entry.begin) {
            throw std::runtime_error("safetensors tensor byte size does not match dtype and shape: " + name);
        }
        if (entry.end > data_size) {
            throw std::runtime_error("safetensors tensor data lies outside the file: " + name);
        }
        ordered.push_back(&entry);
    }
    // After sorting by begin, then end, checking each neighbouring pair is enough to find any
    // overlap.
    std::sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
        return a->begin != b->begin ? a->begin < b->begin : a->end < b->end;
    });
    for (std::size_t i = 1; i < ordered.size(); ++i) {
        // Touching ranges such as [0,8] and [8,16] pass, and so do gaps. [0,16] and [8,24] throw
        // because 8 < 16.
        if (ordered[i]->begin < ordered[i - 1]->end) {
            throw std::runtime_error("safetensors tensor data overlaps another tensor: " + ordered[i - 1]->name +
                                     " and " + ordered[i]->name);
        }
    }
}

std::filesystem::path temporary_sibling(const std::filesystem::path& path) {
    // The process id plus a per-process counter keeps names apart between threads and between
    // processes, e.g. "x.safetensors.partial-1234-0".
    static std::atomic<unsigned> counter{0};
    std::filesystem::path tmp = path;
    tmp += ".partial-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    return tmp;
}

}  // namespace

std::optional<std::uint64_t> stored_tensor_byte_size(std::string_view dtype, const std::vector<std::int64_t>& shape,
                                                     std::string_view name) {
    // The product starts at 1, so a scalar shape [] counts one element.
    std::uint64_t elements = 1;
    for (const std::int64_t dim : shape) {
        if (dim < 0) {
            throw std::runtime_error("safetensors tensor has a negative shape dimension: " + std::string(name));
        }
        // A zero dimension gives zero elements and so zero bytes.
        if (!checked_mul(elements, static_cast<std::uint64_t>(dim), elements)) {
            throw std::runtime_error("safetensors tensor shape is too large: " + std::string(name));
        }
    }
    const std::string lower = ascii_lower(dtype);
    std::uint64_t bytes = 0;
    if (const auto extra = extra_dtype_size(lower)) {
        if (!checked_mul(elements, *extra, bytes)) {
            throw std::runtime_error("safetensors tensor shape is too large: " + std::string(name));
        }
        return bytes;
    }
    ggml_type type = GGML_TYPE_COUNT;
    // A dtype that ggml_type_of_dtype rejects by throwing is returned as nullopt, so each caller
    // can report it with its own message.
    try {
        type = ggml_type_of_dtype(lower);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
    const std::uint64_t block = static_cast<std::uint64_t>(ggml_blck_size(type));
    // Requiring the last dimension to be a multiple of the block keeps elements / block exact. For
    // example, block 32 with type size 34 and shape [2,64] gives 128 / 32 = 4 blocks, 136 bytes.
    if (block > 1) {
        if (shape.empty()) {
            throw std::runtime_error("quantized tensor must have rank >= 2: " + std::string(name));
        }
        if (static_cast<std::uint64_t>(shape.back()) % block != 0) {
            throw std::runtime_error("quantized tensor row size is not divisible by block size: " + std::string(name));
        }
    }
    // For block size 1 this is elements times element size. For example, element size 2 with shape
    // [3,4] gives 24 bytes.
    if (!checked_mul(elements / block, static_cast<std::uint64_t>(ggml_type_size(type)), bytes)) {
        throw std::runtime_error("safetensors tensor shape is too large: " + std::string(name));
    }
    return bytes;
}

SafetensorsHeader read_safetensors_header(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("failed to open safetensors file: " + path.string() +
                                 "; the file may be missing, malformed, or placed in the wrong location");
    }
    // The file size is taken by seeking to the end and then seeking back for the reads.
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    in.seekg(0, std::ios::beg);
    if (!in || end < 0) {
        throw std::runtime_error("failed to read safetensors header length: " + path.string());
    }
    const auto file_size = static_cast<std::uint64_t>(end);

    unsigned char length_bytes[8] = {};
    in.read(reinterpret_cast<char*>(length_bytes), 8);
    if (!in || in.gcount() != 8) {
        throw std::runtime_error("failed to read safetensors header length: " + path.string());
    }
    const std::uint64_t length = load_u64_le(length_bytes);
    // The 8-byte read succeeded, so file_size is at least 8 and the subtraction cannot wrap. The
    // file bound is tested before the size limit.
    if (length > file_size - 8) {
        throw std::runtime_error("safetensors header length exceeds file size: " + path.string());
    }
    if (length > kMaxSafetensorsHeaderBytes) {
        throw std::runtime_error("safetensors header is too large: " + path.string());
    }
    std::string text(static_cast<std::size_t>(length), '\0');
    in.read(text.data(), static_cast<std::streamsize>(length));
    if (!in || static_cast<std::uint64_t>(in.gcount()) != length) {
        throw std::runtime_error("failed to read safetensors header: " + path.string());
    }

    SafetensorsHeader header;
    header.path = std::filesystem::weakly_canonical(path);
    // Data offsets in the header count from just after the length field and the header text.
    header.data_start = length + 8;
    try {
        // Parse and validation errors are rewrapped below with the file path.
        parse_header_text(text, header);
        validate_entries(header, file_size);
    } catch (const std::runtime_error& error) {
        throw std::runtime_error("invalid safetensors header: " + path.string() + " (" + error.what() + ")");
    }
    return header;
}

std::string escape_json_string(std::string_view text) {
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    return out;
}

std::string format_shape_json(const std::vector<std::int64_t>& shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) {
            out += ",";
        }
        out += std::to_string(shape[i]);
    }
    out += "]";
    return out;
}

// Emits the least significant byte first, whatever the host's byte order.
std::ostream& write_u64_le(std::ostream& out, std::uint64_t value) {
    char bytes[8];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    return out.write(bytes, 8);
}

void write_safetensors_file(const std::filesystem::path& path, const std::vector<RawTensor>& tensors) {
    write_safetensors_file(path, tensors, {});
}

// Tensors are laid out back to back in vector order from offset 0. For example, sizes 24 and 8
// give data_offsets [0,24] and [24,32]. std::map writes the metadata keys in sorted order.
void write_safetensors_file(const std::filesystem::path& path, const std::vector<RawTensor>& tensors,
                            const std::map<std::string, std::string>& metadata) {
    if (tensors.empty()) {
        throw std::runtime_error("safetensors writer requires at least one tensor");
    }
    // Records each tensor name so a repeated one is refused before any file is opened.
    std::unordered_map<std::string, bool> seen;
    std::string header = "{";
    if (!metadata.empty()) {
        header += "\"__metadata__\":{";
        bool first = true;
        for (const auto& [key, value] : metadata) {
            header += (first ? "\"" : ",\"") + escape_json_string(key) + "\":\"" + escape_json_string(value) + "\"";
            first = false;
        }
        header += "},";
    }
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < tensors.size(); ++i) {
        const RawTensor& tensor = tensors[i];
        if (tensor.name.empty() || tensor.dtype.empty()) {
            throw std::runtime_error("safetensors writer received an unnamed tensor or dtype");
        }
        if (!seen.emplace(tensor.name, true).second) {
            throw std::runtime_error("safetensors writer received duplicate tensor: " + tensor.name);
        }
        for (const std::int64_t dim : tensor.shape) {
            if (dim < 0) {
                throw std::runtime_error("safetensors writer received negative shape dimension: " + tensor.name);
            }
        }
        // The reader refuses what it cannot size, so the writer does too.
        const std::optional<std::uint64_t> expected = stored_tensor_byte_size(tensor.dtype, tensor.shape, tensor.name);
        if (!expected) {
            throw std::runtime_error("safetensors writer received unsupported dtype " + tensor.dtype + ": " +
                                     tensor.name);
        }
        if (*expected != tensor.bytes.size()) {
            throw std::runtime_error("safetensors writer received bytes not matching dtype and shape: " + tensor.name);
        }
        const std::uint64_t begin = offset;
        offset += tensor.bytes.size();
        if (i > 0) {
            header += ",";
        }
        header += "\"" + escape_json_string(tensor.name) + "\":{\"dtype\":\"" + escape_json_string(tensor.dtype) +
                  "\",\"shape\":" + format_shape_json(tensor.shape) + ",\"data_offsets\":[" + std::to_string(begin) +
                  "," + std::to_string(offset) + "]}";
    }
    header += "}";
    // Pads with spaces, which the reader skips as whitespace, so that the data after the 8-byte
    // length starts at a multiple of 8. For example, a 61-byte header gets 3 spaces.
    header.append((8 - header.size() % 8) % 8, ' ');

    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    // A regular file (or a new one) is replaced only once the new contents are
    // complete; anything else (a device, a pipe, a link) is written in place.
    std::error_code ec;
    // symlink_status does not follow links. Any status error other than "not found", such as a
    // permission error, leads to writing in place.
    const auto status = std::filesystem::symlink_status(path, ec);
    const bool replace = ec ? ec == std::errc::no_such_file_or_directory
                            : (status.type() == std::filesystem::file_type::regular ||
                               status.type() == std::filesystem::file_type::not_found);
    const std::filesystem::path target = replace ? temporary_sibling(path) : path;
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw std::runtime_error("failed to open safetensors output file: " + path.string());
    }
    write_u64_le(out, header.size());
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    for (const RawTensor& tensor : tensors) {
        out.write(reinterpret_cast<const char*>(tensor.bytes.data()),
                  static_cast<std::streamsize>(tensor.bytes.size()));
    }
    // Flushing first lets a buffered write failure show in the stream state before close, and
    // close's own failure is checked too.
    out.flush();
    const bool written = static_cast<bool>(out);
    out.close();
    if (!written || out.fail()) {
        if (replace) {
            // Only the temporary file is removed; a path written in place keeps whatever was
            // written.
            std::filesystem::remove(target, ec);
        }
        throw std::runtime_error("failed to write safetensors output file: " + path.string());
    }
    if (replace) {
        // The rename replaces the existing target in one step. If it fails, the temporary file is
        // deleted and the old target is left untouched.
        std::filesystem::rename(target, path, ec);
        if (ec) {
            std::filesystem::remove(target, ec);
            throw std::runtime_error("failed to write safetensors output file: " + path.string());
        }
    }
}

}  // namespace engine::assets
