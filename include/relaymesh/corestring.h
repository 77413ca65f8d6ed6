/// The string of every interface: `wstr` holds UTF-16; `mstr` holds UTF-8, text in a code page, or raw bytes.
///
/// Ownership: a string is one pointer wide and owns its characters; an empty one owns no memory. Copies are deep. Any
/// argument may lie inside the string that it is applied to. Exhausted memory, or a size of 2^31 bytes or more, throws
/// `coreException` "OutOfMem" and leaves the string as it was.
/// Threading: any number of threads may read a string; changing it needs exclusive access.
/// Layer: common
#pragma once

#include <relaymesh/api.h>
#include <relaymesh/coreexception.h>
#include <relaymesh/corestring_parts.h>

#include <compare>
#include <cstdarg>
#include <ctime>
#include <iterator>
#include <string_view>
#include <utility>

namespace CORE {

template <class T>
class corestrvec;  // <relaymesh/corestrvec.h>
template <class T>
class corestrmap;  // <relaymesh/corestrmap.h>

using wstr = corestring<wchar_t>;
using mstr = corestring<char>;

/// Positions and counts are in characters of `T`. A null character pointer is the empty text unless stated otherwise.
template <class T>
class corestring {
public:
    using value_type = T;
    using iterator = T*;
    using const_iterator = const T*;
    using View = std::basic_string_view<T>;

    /// As a result: not found. As a count: up to the terminator, or no limit.
    static constexpr size_t npos = ~size_t{0};
    /// The flag that has characters zeroed before their memory is given up. It travels with copies.
    static constexpr unsigned short kWipe = _corestringBuf::kWipeFlag;
    /// What is trimmed from text that comes from outside.
    static constexpr T kBlanks[] = {' ', '\t', '\r', '\n', 0};
    /// As a registry type: any type when reading, the key alone when writing.
    static constexpr unsigned long kAnyType = 0xFFFFFFFF;
    /// The result of a registry read that failed.
    static constexpr unsigned long kNoValue = 0xFFFFFFFF;

    // ---- Construction and assignment --------------------------------------------------------------------------------

    constexpr corestring() noexcept = default;
    /// Copies and moves keep binary content and the wipe flag.
    corestring(const corestring& other) { _dataAttachTemp(other); }
    corestring(corestring&& other) noexcept;
    template <std::same_as<corestring> S>
    explicit corestring(const S* other) : corestring(*other) {}
    corestring(const T* text, size_t count = npos) { _setdata(text, count); }
    template <std::same_as<T> U>
    explicit corestring(const T* begin, const U* end) : corestring(begin, static_cast<size_t>(end - begin)) {}
    template <detail::StandardText<T> S>
    corestring(const S& text) : corestring(text.data(), text.size()) {}
    /// Here and below, a character of the other width is cut to 8 bits or sign-extended; no code page is involved.
    template <detail::Character C>
    explicit corestring(C c) : corestring(1, c) {}
    template <detail::Integer N, detail::Character C>
    corestring(N count, C c) {
        append(static_cast<T>(c), static_cast<size_t>(count));
    }
    /// The number in a radix from 2 to 36, in lower case. Only radix 10 has a minus sign; the others show the bits.
    /// Here and below, an unsigned 64-bit number is written as the signed one with the same bits.
    template <detail::Integer N, detail::Integer R = int>
    explicit corestring(N number, R radix = 10) {
        appendNumber(static_cast<detail::PrintedAs<N>>(number), static_cast<int>(radix));
    }
    /// The registry form: upper case, in braces.
    explicit corestring(const GUID& guid);
    /// The message (narrow: in UTF-8), then ", Error = " and `formatError` of a code other than 0.
    explicit corestring(const coreException& e);
    /// Ends the process if the buffer is damaged or another owner still holds a reference.
    ~corestring() {
        if (text_) destroy();
        text_ = reinterpret_cast<T*>(npos);  // any later use faults at once
    }

    /// A flagged string stays flagged through every assignment that leaves it a buffer.
    corestring& operator=(const corestring& other) { return assign(other); }
    corestring& operator=(corestring&& other) noexcept;
    template <std::same_as<corestring> S>
    corestring& operator=(const S* other) {
        return assign(*other);
    }
    corestring& operator=(const T* text) { return assign(text); }
    template <detail::StandardText<T> S>
    corestring& operator=(const S& text) {
        return assign(text.data(), text.size());
    }
    template <detail::Character C>
    corestring& operator=(C c) {
        return assign(static_cast<T>(c), 1);
    }
    template <detail::Integer N>
    corestring& operator=(N number) {
        return assign(corestring(number));
    }

    corestring& assign(const corestring& other);
    template <std::same_as<corestring> S>
    corestring& assign(const S* other) {
        return assign(*other);
    }
    /// Sets the text, then adds `flags` if the string holds a buffer.
    corestring& assign(const T* text, size_t count = npos, unsigned short flags = 0);
    corestring& assign(T c, size_t count);

    /// Assigns a secret: as `=`, and a result that is not empty is flagged for wiping.
    corestring& operator^=(const T* text) { return assign(text, npos, kWipe); }
    corestring& operator^=(const corestring& other);
    template <std::same_as<corestring> S>
    corestring& operator^=(const S* other) {
        return *this ^= *other;
    }

    /// The characters alone, without flags or binary marking.
    [[nodiscard]] corestring copy() const { return {c_str(), length()}; }
    void swap(corestring& other) noexcept { std::swap(text_, other.text_); }
    void _swap(corestring& other) noexcept { swap(other); }

    // ---- Reading ----------------------------------------------------------------------------------------------------

    /// Never null, always terminated.
    [[nodiscard]] const T* c_str() const noexcept { return text_ ? text_ : detail::kEmptyText<T>; }
    [[nodiscard]] const T* p() const noexcept { return c_str(); }
    [[nodiscard]] const T* str() const noexcept { return c_str(); }
    [[nodiscard]] const T* data() const noexcept { return c_str(); }
    operator const T*() const noexcept { return c_str(); }
    /// All `length()` characters, zeros included.
    [[nodiscard]] View view() const noexcept { return {c_str(), length()}; }
    operator View() const noexcept { return view(); }

    /// Writable only once the string has been given a size.
    T* p_upd() noexcept { return const_cast<T*>(c_str()); }
    T* str_upd() noexcept { return p_upd(); }
    T* data() noexcept { return p_upd(); }

    T* begin() noexcept { return p_upd(); }
    T* end() noexcept { return p_upd() + length(); }
    [[nodiscard]] const T* begin() const noexcept { return c_str(); }
    [[nodiscard]] const T* end() const noexcept { return c_str() + length(); }
    std::reverse_iterator<T*> rbegin() noexcept { return std::reverse_iterator(end()); }
    std::reverse_iterator<T*> rend() noexcept { return std::reverse_iterator(begin()); }
    [[nodiscard]] std::reverse_iterator<const T*> rbegin() const noexcept { return std::reverse_iterator(end()); }
    [[nodiscard]] std::reverse_iterator<const T*> rend() const noexcept { return std::reverse_iterator(begin()); }

    [[nodiscard]] size_t length() const noexcept { return text_ ? header()->length : 0; }
    [[nodiscard]] size_t size() const noexcept { return length(); }
    [[nodiscard]] size_t s() const noexcept { return length(); }
    [[nodiscard]] size_t capacity() const noexcept { return text_ ? header()->capacity : 0; }
    [[nodiscard]] bool empty() const noexcept { return length() == 0; }
    /// The characters before the first zero.
    [[nodiscard]] size_t strlen() const noexcept { return View(c_str()).size(); }

    /// Zero when the string is empty.
    [[nodiscard]] T front() const noexcept { return *c_str(); }
    [[nodiscard]] T back() const noexcept { return empty() ? T{} : end()[-1]; }
    [[nodiscard]] T last() const noexcept { return back(); }

    /// The index `length()` reads the terminator; a greater or a negative one throws "Array bounds".
    template <std::integral I>
    [[nodiscard]] T at(I index) const {
        return checkedAt(static_cast<size_t>(index));
    }
    template <std::integral I>
    _corestrIndex<T> at(I index) {
        return {static_cast<size_t>(index), checkedAt(static_cast<size_t>(index)), this};
    }
    template <std::integral I>
    T operator[](I index) const {
        return at(index);
    }
    template <std::integral I>
    _corestrIndex<T> operator[](I index) {
        return at(index);
    }

    // ---- Size, flags and binary content -----------------------------------------------------------------------------

    /// Sets the length, growing to exactly that size if need be; never shrinks the buffer. New characters are not
    /// initialised.
    void setSize(size_t count);
    /// Makes room for `count` characters *beyond* the current length.
    void reserve(size_t count);
    /// Grows by appending `fill`, or sets the length. With a `fill` of 0 new characters are *not* initialised.
    void resize(size_t count, T fill = 0);
    /// Empties the string and gives up its buffer, and with it the flags.
    void clear();
    /// As `clear`, zeroing the characters whatever the flags say.
    void clearAndWipe();

    /// Stores raw bytes with their exact count. Any later change of length makes the content text again.
    void setBinary(const void* bytes, size_t count);
    /// The byte count of binary content; 0 for text.
    [[nodiscard]] size_t sizeBinary() const noexcept {
        const uint32_t bytes = text_ ? header()->byteLength : 0;
        return bytes & _corestringBuf::kBinaryMark ? bytes & ~_corestringBuf::kBinaryMark : 0;
    }

    /// Returns the new flags. They live in the buffer: an unallocated string takes none and returns 0.
    unsigned short addFlags(unsigned short flags) noexcept;
    [[nodiscard]] unsigned short queryFlags() const noexcept { return text_ ? header()->flags : 0; }

    /// For a string made with `new` and held by several owners: the last `Release` deletes it. Both return the new
    /// count.
    long AddRef();
    long Release();
    [[nodiscard]] long RefCount() const noexcept;
    /// Two strings never share a buffer.
    [[nodiscard]] bool isSharing() const noexcept { return false; }

    /// Sets the length. An exact request leaves exactly that capacity. Any other keeps a buffer that fits reasonably,
    /// leaves headroom (half the length, at least 128) when it has to reallocate, and frees the buffer for 0.
    void _setsize(size_t count, bool exact);
    /// Gives `buffer`, this string's own, the capacity `length + extra` and returns where it now lies. For null it
    /// makes a fresh, empty one.
    _corestringBuf* _getbuf(_corestringBuf* buffer, size_t length, size_t extra, bool = false);
    /// Sets the text. A source inside this string that reaches beyond its terminator throws "buffer overrun in
    /// overlapping data".
    void _setdata(const T* text, size_t count);
    /// The deep copy behind copy construction and assignment.
    void _dataAttachTemp(const corestring& source);

    // ---- Editing: positions and counts beyond the text are clamped to it --------------------------------------------

    corestring& append(const T* text, size_t count = npos);
    corestring& append(T c, size_t count = 1);
    corestring& append(const corestring& other) { return append(other.c_str(), other.length()); }
    template <std::same_as<corestring> S>
    corestring& append(const S* other) {
        return append(*other);
    }
    template <detail::StandardText<T> S>
    corestring& append(const S& text) {
        return append(text.data(), text.size());
    }
    /// The character comes first, unlike in the standard string.
    template <detail::Integer N, detail::Character C>
    corestring& append(N, C) = delete;
    template <detail::Integer N, detail::Character C>
    corestring& assign(N, C) = delete;

    /// Appends a text, a character or a number in decimal.
    corestring& operator<<(const T* text) { return append(text); }
    corestring& operator<<(const corestring& other) { return append(other); }
    template <std::same_as<corestring> S>
    corestring& operator<<(const S* other) {
        return append(*other);
    }
    template <detail::StandardText<T> S>
    corestring& operator<<(const S& text) {
        return append(text);
    }
    template <detail::Character C>
    corestring& operator<<(C c) {
        return append(static_cast<T>(c));
    }
    template <detail::Integer N>
    corestring& operator<<(N number) {
        return appendNumber(static_cast<detail::PrintedAs<N>>(number), 10);
    }

    /// As `<<`, but a standard string or view ends at its first zero.
    template <class A>
        requires requires(corestring& target, const A& addition) { target << addition; }
    corestring& operator+=(const A& addition) {
        if constexpr (detail::StandardText<A, T>) {
            const View text = addition;
            return append(text.substr(0, text.find(T{})));
        } else {
            return *this << addition;
        }
    }

    friend corestring operator+(corestring left, const T* right) { return std::move(left << right); }
    friend corestring operator+(corestring left, const corestring& right) { return std::move(left << right); }
    template <detail::Character C>
    friend corestring operator+(corestring left, C right) {
        return std::move(left << right);
    }

    corestring& replace(size_t pos, size_t count, const T* text, size_t textCount = npos);
    corestring& replace(size_t pos, size_t count, const corestring& other) {
        return replace(pos, count, other.c_str(), other.length());
    }
    corestring& insert(size_t pos, const T* text, size_t count = npos) { return replace(pos, 0, text, count); }
    corestring& insert(size_t pos, T c) { return replace(pos, 0, &c, 1); }
    corestring& insert(size_t pos, const corestring& other) { return replace(pos, 0, other); }
    template <std::same_as<corestring> S>
    corestring& insert(size_t pos, const S* other) {
        return insert(pos, *other);
    }
    /// The forms that take pointers into the text return the pointer to the same index afterwards.
    template <std::same_as<T> U>
    T* insert(U* where, const T& c) {
        const auto pos = static_cast<size_t>(where - c_str());
        return insert(pos, c).begin() + pos;
    }
    T* erase(T* where) { return erase(where, where + 1); }
    T* erase(T* first, T* last);

    /// Throws "Array bounds" unless `index` is below the length.
    void setAt(size_t index, T c);
    void push_back(T c) { append(c); }
    void push_front(T c) { insert(0, c); }
    /// Remove and return a character; zero when the string is empty.
    T pop_back();
    T pop_front();

    [[nodiscard]] corestring left(size_t count) const { return substr(0, count); }
    [[nodiscard]] corestring right(size_t count) const;
    [[nodiscard]] corestring substr(size_t start, size_t count = npos) const;

    corestring& reverse() noexcept;
    corestring& toLower() noexcept;
    corestring& toUpper() noexcept;
    /// Removes the characters of `set` from the ends. A text that loses any also ends at its first zero.
    corestring& trimLeft(const T* set = kBlanks);
    corestring& trimRight(const T* set = kBlanks);
    corestring& trim(const T* set = kBlanks) { return trimLeft(set).trimRight(set); }
    /// Removes the first and the last character when they are the same one of `quotes`.
    corestring& unquote(const T* quotes);
    /// Makes every lone CR and every lone LF a CR LF.
    corestring& toWindowsCrLf();

    // ---- Comparison -------------------------------------------------------------------------------------------------
    // Texts compare by the collation of the user's locale, which passes over some characters (zeros and other control
    // characters among them). For bytes, keys and secrets compare `view()`s instead. The `i` forms ignore case.

    /// -1, 0 or 1; -2 if the system fails. Identical texts cost no system call.
    [[nodiscard]] static int collate(TextView<T> a, TextView<T> b, bool caseSensitive) noexcept;
    /// The same answer as `collate(...) == 0`, and much faster: printable ASCII is decided without the system.
    [[nodiscard]] static bool equals(TextView<T> a, TextView<T> b) noexcept;
    [[nodiscard]] static bool equalsi(TextView<T> a, TextView<T> b) noexcept;
    [[nodiscard]] bool equals(TextView<T> other) const noexcept { return equals(*this, other); }
    [[nodiscard]] bool equalsi(TextView<T> other) const noexcept { return equalsi(*this, other); }

    /// As `collate`. A count that stops short of the terminator of `text` compares only that many characters of both,
    /// which is a prefix test. A null `text` is less than every string.
    [[nodiscard]] int compare(const T* text, size_t count = npos) const noexcept;
    [[nodiscard]] int comparei(const T* text, size_t count = npos) const noexcept;
    [[nodiscard]] int compare(const corestring& other) const noexcept { return collate(*this, other, true); }
    [[nodiscard]] int comparei(const corestring& other) const noexcept { return collate(*this, other, false); }
    template <std::same_as<corestring> S>
    [[nodiscard]] int compare(const S* other) const noexcept {
        return compare(*other);
    }
    template <std::same_as<corestring> S>
    [[nodiscard]] int comparei(const S* other) const noexcept {
        return comparei(*other);
    }

    bool operator==(const corestring& other) const noexcept { return equals(other); }
    bool operator==(const T* text) const noexcept { return text && equals(text); }
    template <detail::StandardText<T> S>
    bool operator==(const S& text) const noexcept {
        return equals(text);
    }
    std::weak_ordering operator<=>(const corestring& other) const noexcept { return compare(other) <=> 0; }
    std::weak_ordering operator<=>(const T* text) const noexcept { return compare(text) <=> 0; }

    /// The order for a `std::map` or `std::set` whose keys ignore case; look-ups copy nothing.
    struct LessNoCase {
        using is_transparent = void;
        bool operator()(TextView<T> a, TextView<T> b) const noexcept { return collate(a, b, false) < 0; }
    };

    // ---- Search: the result is an index or `npos`; an empty text is never found -------------------------------------

    /// The one search that looks beyond a zero in the text.
    [[nodiscard]] size_t find(T c, size_t start = 0) const noexcept { return view().find(c, start); }
    [[nodiscard]] size_t find(const T* text, size_t start = 0) const noexcept;
    [[nodiscard]] size_t findi(const T* text, size_t start = 0) const;
    [[nodiscard]] size_t find_first_of(const T* set, size_t start = 0) const noexcept;
    [[nodiscard]] size_t find_first_not_of(const T* set, size_t start = 0) const noexcept;

    /// Backward searches take the number of characters to *leave out* at the end, not a position.
    [[nodiscard]] size_t findr(T c, size_t fromEnd = 0) const noexcept;
    [[nodiscard]] size_t findr(const T* text, size_t fromEnd = 0) const noexcept;
    [[nodiscard]] size_t findri(const T* text, size_t fromEnd = 0) const;
    [[nodiscard]] size_t rfind(T c, size_t fromEnd = 0) const noexcept { return findr(c, fromEnd); }
    [[nodiscard]] size_t rfind(const T* text, size_t fromEnd = 0) const noexcept { return findr(text, fromEnd); }
    [[nodiscard]] size_t find_last_of(const T* set, size_t fromEnd = 0) const noexcept;
    [[nodiscard]] size_t find_last_not_of(const T* set, size_t fromEnd = 0) const noexcept;

    /// Replace every occurrence from `start` on and return how many there were. What is put in is not searched again.
    size_t findAndReplace(T from, T to, size_t start = 0) noexcept;
    size_t findAndReplace(const T* from, const T* to, size_t start = 0);
    size_t findiAndReplace(const T* from, const T* to, size_t start = 0);

    /// Whether the whole text matches the pattern, in which `*` is any run of characters and `?` any one.
    [[nodiscard]] static bool wildMatch(const T* pattern, size_t patternLength, const T* text, size_t textLength,
                                        bool caseSensitive) noexcept;
    [[nodiscard]] bool wildMatch(const T* pattern, bool caseSensitive) const noexcept;
    /// Whether the text holds a `*` or a `?`.
    [[nodiscard]] bool wildSpec() const noexcept;

    // ---- Splitting and substitution ---------------------------------------------------------------------------------

    /// Cuts at up to `maxCount` separators. A separator at the very end gives no empty last piece, even with
    /// `keepEmpty`. The zero character may be the separator. The forms with `out` append to it.
    [[nodiscard]] corestrvec<T> split(T separator, bool keepEmpty = false, size_t maxCount = npos) const;
    [[nodiscard]] corestrvec<T> split(const T* separator, bool keepEmpty = false, size_t maxCount = npos) const;
    corestrvec<T>& split(corestrvec<T>& out, T separator, bool keepEmpty = false, size_t maxCount = npos) const;
    corestrvec<T>& split(corestrvec<T>& out, const T* separator, bool keepEmpty = false, size_t maxCount = npos) const;

    /// Reads pairs such as `a=1;b=2`. The later of two equal keys wins; a pair without exactly two parts has an empty
    /// value.
    [[nodiscard]] corestrmap<T> splitMap(T pairSeparator, T valueSeparator, bool caseSensitive) const;
    corestrmap<T>& splitMap(corestrmap<T>& out, T pairSeparator, T valueSeparator) const;

    /// The next word at `*cursor`, which moves behind it; empty at the end. A word that opens with one of `quotes` runs
    /// to the same quote, and a doubled quote inside stands for one. Without a closing quote it is an ordinary word.
    static corestring token(const T** cursor, const T* delimiters, const T* quotes = nullptr);
    static corestring token(T** cursor, const T* delimiters, const T* quotes = nullptr) {
        return token(const_cast<const T**>(cursor), delimiters, quotes);
    }
    /// The words up to the first empty one.
    [[nodiscard]] static corestrvec<T> tokenList(const T* text, const T* delimiters, const T* quotes = nullptr);

    /// Replaces each key by its value, in key order, each on the result of those before.
    corestring& substitute(const corestrmap<T>& map);
    corestring& substitutei(const corestrmap<T>& map);
    /// The same for a list key, value, key, value..., in which an empty key stands for the zero character.
    corestring& substitute(const corestrvec<T>& pairs);
    corestring& substitutei(const corestrvec<T>& pairs);
    /// Replaces each `open` name `close` whose name is in the map. Values are not scanned again.
    corestring& substituteEnclosed(const corestrmap<T>& map, const T* open, const T* close);

    // ---- Numbers ----------------------------------------------------------------------------------------------------

    /// The number that the text starts with, clamped to the type; 0 if there is none. `0x` makes it hexadecimal and,
    /// unless `noOctal`, a leading zero octal.
    [[nodiscard]] int toInt(bool noOctal = true) const;
    [[nodiscard]] long long toInt64(bool noOctal = true) const;
    [[nodiscard]] unsigned long toUInt(bool noOctal = true) const;
    /// True for "true", "yes" and "on" in any case, and for a number other than 0.
    [[nodiscard]] bool toBool() const;
    /// Whether there is nothing but a number and blanks. An empty text passes; 08, being bad octal, does not.
    [[nodiscard]] bool isNum() const;
    /// The trimmed text without the leading zeros that would make it octal.
    [[nodiscard]] corestring noOctal() const;

    // ---- Formatting -------------------------------------------------------------------------------------------------

    /// `%s` takes text of this width and `%S` of the other; `%1$s` numbers the arguments. Pass strings as `c_str()`.
    /// The result is never cut. A malformed format gives an empty text.
    [[nodiscard]] static corestring printf(const T* format, ...);
    /// `firstSize` is the room, in characters, of the first attempt.
    [[nodiscard]] static corestring vprintf(const T* format, va_list arguments, size_t firstSize = 8192);

    /// The trimmed text of `FormatMessage`; empty if there is none. Without `arguments`, inserts stay as they stand.
    [[nodiscard]] static corestring errorText(unsigned long code, unsigned long languageId = 0,
                                              unsigned long flags = FORMAT_MESSAGE_FROM_SYSTEM,
                                              const void* source = nullptr, va_list* arguments = nullptr);
    /// The code, in hexadecimal if its top bit is set, and the system's text in parentheses.
    [[nodiscard]] static corestring formatError(unsigned long code);
    /// The same in the console's code page.
    [[nodiscard]] static mstr formatErrorOEM(unsigned long code);

    /// Such as `2024-01-31 13:45:07.250`; a separator of 0 leaves its part out. Without `time`: the local time now.
    [[nodiscard]] static corestring timeStamp(const std::tm* time, T dateSeparator, T timeSeparator,
                                              T millisecondSeparator, size_t milliseconds);
    [[nodiscard]] static corestring timeStamp(T dateSeparator, T timeSeparator, T millisecondSeparator);
    /// The time now in ISO 8601 with milliseconds and offset: with `utc`, in the zone for which UTC = time + `bias`
    /// minutes; otherwise in the machine's own zone.
    [[nodiscard]] static corestring timeStampStandard(bool utc, int bias = 0);
    /// Offset, hexadecimal and characters, 16 bytes a line.
    [[nodiscard]] static corestring hexDump(const void* data, size_t count);

    // ---- Width and code page ----------------------------------------------------------------------------------------
    // A result ends at its first zero. A failure throws "to_mstr Failed" or "to_wstr Failed".

    [[nodiscard]] static mstr to_mstr(const wchar_t* text, size_t count = npos, unsigned codePage = CP_UTF8);
    [[nodiscard]] static wstr to_wstr(const char* text, size_t count = npos, unsigned codePage = CP_UTF8);
    /// From the console's code page to UTF-8, and back.
    [[nodiscard]] static mstr to_mstr_from_oem(const char* text, size_t count = npos);
    [[nodiscard]] static mstr to_oem_mstr(const char* text, size_t count = npos);

    /// The whole text in the width named (a plain copy if it has that width already), with its wipe flag.
    [[nodiscard]] wstr _wstr(unsigned codePage = CP_UTF8) const;
    [[nodiscard]] mstr _mstr(unsigned codePage = CP_UTF8) const;
    [[nodiscard]] wstr _tstr(unsigned codePage = CP_UTF8) const;

    /// These take over a `BSTR`, and free it unless they throw. The wide form keeps zeros inside the text.
    static mstr bstr_to_mstr(wchar_t* bstr, unsigned codePage = CP_UTF8);
    static wstr bstr_to_wstr(wchar_t* bstr);
    /// These take over a text from the COM task allocator, and free it.
    static mstr olestr_to_mstr(wchar_t* text, unsigned codePage = CP_UTF8);
    static wstr olestr_to_wstr(wchar_t* text);
    /// A new `BSTR`, which the caller frees. For the other direction see <relaymesh/bstr_ret.h>.
    [[nodiscard]] wchar_t* bstrRet() const;

    // ---- Encodings --------------------------------------------------------------------------------------------------

    /// Binary content gives binary content; text gives text, one byte a character (the low byte of a wide one).
    [[nodiscard]] corestring base64Encode() const;
    [[nodiscard]] corestring urlBase64Encode() const;
    /// Decoding never fails and skips nothing: a character outside the alphabet, a line break too, gives wrong bytes.
    [[nodiscard]] corestring base64Decode() const;
    [[nodiscard]] corestring urlBase64Decode() const;

    /// Decodes `%xx` other than `%00`, each to one character. False, with `out` untouched, if there is no `%` or `+`.
    bool uriDecode(corestring& out, bool plusToSpace) const;
    [[nodiscard]] corestring uriDecode(bool plusToSpace) const;

    /// Escapes the five markup characters and all control characters.
    [[nodiscard]] corestring xmlPrepare() const;
    /// Escapes only `<` (mode 2), `<` and the zero character (mode 1), or the zero character (any other mode).
    /// False, with `out` untouched, if there is nothing to escape.
    bool xmlPrepare(corestring& out, int mode) const;
    /// Resolves the five named entities and numeric references, of which the narrow form keeps the low byte; anything
    /// else stays as written. False, with `out` untouched, if there is no `&`.
    bool xmlUnPrepare(corestring& out) const;
    [[nodiscard]] corestring xmlUnPrepare() const;

    // ---- Paths: a slash is read as a backslash; the file system is never asked --------------------------------------

    [[nodiscard]] static corestring path(const T* text);
    /// Appends `part`, after a backslash unless either side has one or this string is empty.
    void appendPath(const T* part);
    /// Before the first backslash, and after the last; the whole path if it has none.
    [[nodiscard]] static corestring firstPath(const T* text);
    [[nodiscard]] static corestring lastPath(const T* text);
    /// After the first backslash, and before the last; empty if the path has none.
    [[nodiscard]] static corestring dropFirstPath(const T* text);
    [[nodiscard]] static corestring dropLastPath(const T* text);
    /// Before the last dot, even one in a directory's name; the whole text if it has none.
    [[nodiscard]] static corestring dropSuffix(const T* name);
    /// Resolves `.` and `..` (which never removes the first component) and drops empty components, so that of leading
    /// backslashes only a pair stays.
    [[nodiscard]] static corestring normalizePath(const T* text);

    // ---- Texts from the system: empty on failure, with the thread's last error set ----------------------------------

    /// Expands `%NAME%`. On failure the text stays as it was.
    corestring& expandEnv();
    /// Becomes a new UUID: 36 characters, lower case, no braces.
    corestring& newGuid();
    [[nodiscard]] static corestring getComputerName();
    [[nodiscard]] static corestring getComputerNameEx(COMPUTER_NAME_FORMAT format);
    [[nodiscard]] static corestring getUserName();
    /// A module's full path. Null, or the name of a module that is not loaded, gives the program's.
    [[nodiscard]] static corestring getModuleName(HINSTANCE module);
    [[nodiscard]] static corestring getModuleName(const T* moduleName);
    [[nodiscard]] static corestring getModuleName(std::nullptr_t = nullptr) { return getModuleName(HINSTANCE{}); }
    [[nodiscard]] static corestring getWindowText(HWND window);

    // ---- Registry ---------------------------------------------------------------------------------------------------
    // A path is HIVE\key\value with the hive HKLM, HKCU, HKCR, HKCC or HKU; `wow32` selects the 32-bit view. Numbers
    // read as decimal text, strings without their terminator and expanded, other types as all their data. Nothing
    // throws for a registry failure; the reason is the thread's last error.

    /// Returns the hive, null for an unknown one. `key` and `value` are set whenever the path has a backslash.
    static HKEY splitRegPath(const T* path, corestring& key, corestring& value);

    /// Read a value of the given type, or `kAnyType`, into this string and return its type. On failure they empty the
    /// string and return `kNoValue`.
    unsigned long readRegistry(HKEY key, const T* name, unsigned long type);
    unsigned long readRegistry(const T* path, unsigned long type, bool wow32 = false);
    /// Tries the policy copy of the key before the key itself, each under HKLM after HKCU if the path names HKCU.
    unsigned long readRegistryPolicyOverride(const T* path, unsigned long type, bool wow32 = false);

    /// A value of any type, or `fallback` if it cannot be read.
    [[nodiscard]] static corestring readRegistry(HKEY key, const T* name, const T* fallback);
    [[nodiscard]] static corestring readRegistry(const T* path, const T* fallback, bool wow32 = false);
    [[nodiscard]] static corestring readRegistryPolicyOverride(const T* path, const T* fallback, bool wow32 = false);

    /// Writes this text, creating the key: as a number for REG_DWORD and REG_QWORD, not at all for `kAnyType`, and with
    /// its terminator for every other type.
    bool writeRegistry(const T* path, unsigned long type, bool wow32 = false) const;
    /// Creates the key that this text names up to its last backslash.
    template <std::same_as<bool> B>
    bool writeRegistry(B wow32) const {
        return writeRegistry(c_str(), kAnyType, wow32);
    }

    /// The trimmed names of the sub-keys of HIVE\key, in the registry's order.
    [[nodiscard]] static corestrvec<T> enumRegistryKeys(const T* keyPath, bool wow32 = false);
    /// The values of HIVE\key by trimmed name, case-sensitive, without the key's default value.
    [[nodiscard]] static corestrmap<T> enumRegistryValues(const T* keyPath, bool wow32 = false);

    // ---- Files: false on failure, with the thread's last error set; a narrow file name is UTF-8 ---------------------

    /// Reads a whole file, or empties the string. Text is UTF-16 if it has the byte-order mark or its second byte is
    /// zero, otherwise 8-bit text in `codePage`; `*converted` tells whether it had the other width.
    bool readFile(const T* fileName, unsigned codePage = CP_UTF8, bool* converted = nullptr, bool binary = false);
    /// Writes the string, converted through `codePage` if `otherWidth`. UTF-16 gets a byte-order mark unless `binary`.
    /// Without `overwrite` an existing file is a failure.
    bool writeFile(const T* fileName, bool overwrite, bool otherWidth = false, unsigned codePage = CP_UTF8,
                   bool binary = false) const;

private:
    [[nodiscard]] _corestringBuf* header() const noexcept { return reinterpret_cast<_corestringBuf*>(text_) - 1; }
    [[nodiscard]] bool holds(const T* pointer) const noexcept;
    [[nodiscard]] T checkedAt(size_t index) const;
    void setLength(size_t count) noexcept;
    /// Lengthens the text by `count` characters, more than 0, and returns the first of them.
    T* extend(size_t count);
    void release();
    void destroy() noexcept;

    corestring& appendNumber(int number, int radix);
    corestring& appendNumber(unsigned long number, int radix);
    corestring& appendNumber(long long number, int radix);

    [[nodiscard]] corestring _internalBase64Encode(const char* alphabet) const;
    [[nodiscard]] corestring _internalBase64Decode(const uint32_t* decodeTable) const;

    /// The first character, directly behind its `_corestringBuf`; null while unallocated.
    T* text_ = nullptr;
};

extern template class RMX_API corestring<char>;
extern template class RMX_API corestring<wchar_t>;

}  // namespace CORE
