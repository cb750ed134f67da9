#include "tokenizers/text_normalizer.h"

#include <utf8proc.h>

#include <cstdint>
#include <stdexcept>

#include "spec/json_value.h"

namespace engine::tokenizers {
namespace {

constexpr std::uint32_t kCodepointCount = 0x110000;
constexpr std::size_t kNone = std::string_view::npos;

bool composes(NormalForm form) { return form == NormalForm::kNfc || form == NormalForm::kNfkc; }

utf8proc_option_t decompose_options(NormalForm form) {
    const bool compat = form == NormalForm::kNfkc || form == NormalForm::kNfkd;
    return utf8proc_option_t(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | (compat ? UTF8PROC_COMPAT : 0));
}

constexpr auto kComposeOptions = utf8proc_option_t(UTF8PROC_STABLE | UTF8PROC_COMPOSE);

int combining_class(utf8proc_int32_t cp) { return utf8proc_get_property(cp)->combining_class; }

// Full decomposition of well-formed UTF-8, in canonical order, into `out`
// (resized to fit); returns the code point count.
std::size_t decompose(const utf8proc_uint8_t* bytes, std::size_t size, utf8proc_option_t options,
                      std::vector<utf8proc_int32_t>& out) {
    if (out.size() < 16) out.resize(16);
    for (;;) {
        const utf8proc_ssize_t n =
            utf8proc_decompose(bytes, utf8proc_ssize_t(size), out.data(), utf8proc_ssize_t(out.size()), options);
        if (n < 0)
            throw std::runtime_error(std::string("llama BPE tokenizer normalizer failed: ") + utf8proc_errmsg(n));
        if (std::size_t(n) <= out.size()) return std::size_t(n);
        out.resize(std::size_t(n));
    }
}

// Per normal form, one bit per code point that the form leaves as it is and
// that nothing before it can combine with or move across: the form's
// decomposition of it starts with a starter (combining class 0) that is not
// the second half of any canonical composition, and the form maps it to
// itself. Text is normalized piece by piece between such code points, and a
// text made of them only is already normalized.
class InertCodepoints {
public:
    static const InertCodepoints& get() {
        static const InertCodepoints table;
        return table;
    }

    bool inert(NormalForm form, utf8proc_int32_t cp) const {
        const auto c = std::uint32_t(cp);
        return (bits_[int(form)][c >> 6] >> (c & 63)) & 1;
    }

private:
    using Bits = std::vector<std::uint64_t>;
    static constexpr NormalForm kForms[] = {NormalForm::kNfc, NormalForm::kNfd, NormalForm::kNfkc, NormalForm::kNfkd};

    static bool test(const Bits& bits, utf8proc_int32_t cp) { return (bits[std::uint32_t(cp) >> 6] >> (cp & 63)) & 1; }
    static void set(Bits& bits, utf8proc_int32_t cp) { bits[std::uint32_t(cp) >> 6] |= std::uint64_t(1) << (cp & 63); }

    // Unassigned, private-use and surrogate code points have no mappings.
    static bool has_data(utf8proc_int32_t cp) {
        const utf8proc_category_t category = utf8proc_category(cp);
        return category != UTF8PROC_CATEGORY_CN && category != UTF8PROC_CATEGORY_CO && category != UTF8PROC_CATEGORY_CS;
    }

    InertCodepoints() {
        const std::size_t words = kCodepointCount / 64;
        std::vector<utf8proc_int32_t> buffer(16);
        utf8proc_uint8_t utf8[4];
        // Most code points decompose to themselves; the few that do not are
        // decomposed again from UTF-8, which also puts them in canonical order.
        auto decompose_codepoint = [&](utf8proc_int32_t cp, NormalForm form) -> std::size_t {
            const utf8proc_option_t options = decompose_options(form);
            const utf8proc_ssize_t n =
                utf8proc_decompose_char(cp, buffer.data(), utf8proc_ssize_t(buffer.size()), options, nullptr);
            if (n == 1) return 1;
            return decompose(utf8, std::size_t(utf8proc_encode_char(cp, utf8)), options, buffer);
        };
        // Every code point after the first of a canonical decomposition: a
        // superset of the second halves of the canonical compositions.
        Bits second(words, 0);
        for (utf8proc_int32_t cp = 0; cp < utf8proc_int32_t(kCodepointCount); ++cp) {
            if (!has_data(cp)) continue;
            const std::size_t n = decompose_codepoint(cp, NormalForm::kNfd);
            for (std::size_t i = 1; i < n; ++i) set(second, buffer[i]);
        }
        for (Bits& bits : bits_) bits.assign(words, 0);
        for (utf8proc_int32_t cp = 0; cp < utf8proc_int32_t(kCodepointCount); ++cp) {
            const bool data = has_data(cp);
            for (NormalForm form : kForms) {
                if (!data) {
                    set(bits_[int(form)], cp);
                    continue;
                }
                if (combining_class(cp) != 0 || (composes(form) && test(second, cp))) continue;
                std::size_t n = decompose_codepoint(cp, form);
                if (combining_class(buffer[0]) != 0 || (composes(form) && test(second, buffer[0]))) continue;
                if (composes(form) && n > 1)
                    n = std::size_t(utf8proc_normalize_utf32(buffer.data(), utf8proc_ssize_t(n), kComposeOptions));
                if (n == 1 && buffer[0] == cp) set(bits_[int(form)], cp);
            }
        }
    }

    Bits bits_[4];
};

// The normal form of one stretch of well-formed UTF-8, written to `out`.
void normalize_stretch(const utf8proc_uint8_t* bytes, std::size_t size, NormalForm form,
                       std::vector<utf8proc_int32_t>& buffer, std::string& out) {
    std::size_t n = decompose(bytes, size, decompose_options(form), buffer);
    if (composes(form)) n = std::size_t(utf8proc_normalize_utf32(buffer.data(), utf8proc_ssize_t(n), kComposeOptions));
    out.clear();
    utf8proc_uint8_t utf8[4];
    for (std::size_t i = 0; i < n; ++i)
        out.append(reinterpret_cast<const char*>(utf8), std::size_t(utf8proc_encode_char(buffer[i], utf8)));
}

// One form over the text; see TextNormalizer::normalize.
bool normalize_form(std::string_view text, NormalForm form, std::string& out) {
    const InertCodepoints& table = InertCodepoints::get();
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    const std::size_t size = text.size();
    enum class Kind { kInert, kActive, kIllFormed };
    struct Unit {
        Kind kind;
        std::size_t length;
    };
    // The code point at `at`, or one byte that is not well-formed UTF-8.
    auto unit_at = [&](std::size_t at) -> Unit {
        if (bytes[at] < 0x80) return {Kind::kInert, 1};
        utf8proc_int32_t cp = 0;
        const utf8proc_ssize_t length = utf8proc_iterate(bytes + at, utf8proc_ssize_t(size - at), &cp);
        if (length < 0) return {Kind::kIllFormed, 1};
        return {table.inert(form, cp) ? Kind::kInert : Kind::kActive, std::size_t(length)};
    };
    std::vector<utf8proc_int32_t> buffer;
    std::string stretch;
    std::size_t copied = 0;        // bytes of `text` accounted for in `out`
    std::size_t previous = kNone;  // start of the code point before `pos` when it is inert
    bool changed = false;
    for (std::size_t pos = 0; pos < size;) {
        Unit unit = unit_at(pos);
        if (unit.kind != Kind::kActive) {
            previous = unit.kind == Kind::kInert ? pos : kNone;
            pos += unit.length;
            continue;
        }
        // A stretch of code points that may change, with the inert one before
        // it, which they may compose with.
        const std::size_t start = previous != kNone ? previous : pos;
        do {
            pos += unit.length;
        } while (pos < size && (unit = unit_at(pos)).kind == Kind::kActive);
        normalize_stretch(bytes + start, pos - start, form, buffer, stretch);
        if (text.compare(start, pos - start, stretch) != 0) {
            if (!changed) out.clear();
            out.append(text.data() + copied, start - copied);
            out += stretch;
            copied = pos;
            changed = true;
        }
        previous = kNone;
    }
    if (changed) out.append(text.data() + copied, size - copied);
    return changed;
}

void append_forms(const spec::JsonValue& normalizer, std::vector<NormalForm>& forms) {
    static const char* const kMalformed = "llama BPE tokenizer normalizer is malformed";
    const spec::JsonValue* type = normalizer.is_object() ? normalizer.find("type") : nullptr;
    if (type == nullptr || !type->is_string()) throw std::runtime_error(kMalformed);
    const std::string& name = type->string;
    if (name == "NFC")
        forms.push_back(NormalForm::kNfc);
    else if (name == "NFD")
        forms.push_back(NormalForm::kNfd);
    else if (name == "NFKC")
        forms.push_back(NormalForm::kNfkc);
    else if (name == "NFKD")
        forms.push_back(NormalForm::kNfkd);
    else if (name == "Sequence") {
        const spec::JsonValue* list = normalizer.find("normalizers");
        if (list == nullptr || !list->is_array()) throw std::runtime_error(kMalformed);
        for (const spec::JsonValue& item : *list->array) append_forms(item, forms);
    } else {
        throw std::runtime_error("llama BPE tokenizer does not support the normalizer: " + name);
    }
}

}  // namespace

TextNormalizer::TextNormalizer(std::vector<NormalForm> forms) : forms_(std::move(forms)) {
    // The code point table is built once, here rather than on the first text.
    if (!forms_.empty()) InertCodepoints::get();
}

TextNormalizer TextNormalizer::from_json(const spec::JsonValue* normalizer) {
    if (normalizer == nullptr || normalizer->is_null()) return {};
    std::vector<NormalForm> forms;
    append_forms(*normalizer, forms);
    return TextNormalizer(std::move(forms));
}

bool TextNormalizer::normalize(std::string_view text, std::string& out) const {
    if (forms_.size() == 1) return normalize_form(text, forms_[0], out);
    std::string current, next;
    bool changed = false;
    for (NormalForm form : forms_) {
        if (!normalize_form(changed ? std::string_view(current) : text, form, next)) continue;
        current.swap(next);
        changed = true;
    }
    if (changed) out = std::move(current);
    return changed;
}

const char* normalizer_unicode_version() { return utf8proc_unicode_version(); }

}  // namespace engine::tokenizers
