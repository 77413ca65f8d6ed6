#include "workers/persistence/msgfile.h"

#include <relaymesh/log.h>
#include <relaymesh/product.h>

namespace CORE {
namespace {

constexpr uint32_t kMagic = 0xCD01FDCD;
constexpr uint32_t kLengthSize = sizeof(uint32_t);

wstr setting(const wchar_t* path, const wchar_t* fallback) {
    return wstr::readRegistry(productRegPath() + path, fallback);
}

}  // namespace

bool msgfile::open(const wstr& name, uint32_t maxKB) {
    const coresync lock{lock_};
    if (file_ || name.empty()) {
        SysMessage(kInfo, L"msgfile: invalid open call for '%s'", name);
        return false;
    }
    if (maxKB == 0) maxKB = static_cast<uint32_t>(setting(L"\\Node Manager\\MaxMsgFileSizeKB", L"1024").toInt());
    path_ = setting(L"\\Directories\\MsgFileDir", L"");
    if (maxKB == 0 || path_.empty()) {
        SysMessage(kInfo, L"msgfile: missing registry entries to open file '%s'", name);
        return false;
    }
    maxSize_ = std::min<uint64_t>(uint64_t{maxKB} * 1024, UINT32_MAX);
    path_.appendPath(name);
    path_ << L".msg";

    file_.reset(CreateFileW(path_, FILE_ALL_ACCESS, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size;
    if (!file_ || !GetFileSizeEx(file_.get(), &size)) return fail(L"msgfile: CreateFile of '%s' FAILED, error=0x%X");
    return size.QuadPart == 0 ? create() : load(size.QuadPart);
}

void msgfile::close() {
    const coresync lock{lock_};
    file_.reset();
}

bool msgfile::create() {
    end_ = head_ = tail_ = kFirstRecord;
    headLength_ = 0;
    const Header header{kMagic, head_, tail_};
    return writeAt(0, sizeof header, &header) || fail(L"msgfile: open write of '%s' FAILED, error=0x%X");
}

bool msgfile::load(uint64_t size) {
    Header header{};
    if (size >= sizeof header && !readAt(0, sizeof header, &header)) {
        return fail(L"msgfile: The file '%s' exist but is NOT READABLE, error=0x%X");
    }
    end_ = static_cast<uint32_t>(size);
    head_ = header.head;
    tail_ = header.tail;

    const bool plausible =
        header.magic == kMagic && size <= UINT32_MAX && head_ >= kFirstRecord && tail_ >= kFirstRecord && tail_ <= end_;
    const bool consistent =
        head_ < end_ ? tail_ == end_ || (tail_ <= head_ && head_ > kFirstRecord) : head_ == kFirstRecord;
    if (!plausible || !(consistent || recover())) return fail(L"msgfile: The file '%s' exist but is INVALID");
    return readHeadLength() || fail(L"msgfile: open read of '%s' FAILED, error=0x%X");
}

/// The two traces of a killed process: a head that was not yet moved when the file had been cut, and a record behind
/// the tail that was never acknowledged. A file with any other fault is left as it is.
bool msgfile::recover() {
    if (head_ >= end_) head_ = kFirstRecord;
    return recordsChain(head_, tail_) && writeHead() && cutAtTail() && FlushFileBuffers(file_.get());
}

bool msgfile::recordsChain(uint32_t from, uint32_t to) {
    while (from < to) {
        const std::optional<uint32_t> length = lengthAt(from, to);
        if (!length) return false;
        from += kLengthSize + *length;
    }
    return from == to;
}

/// Nothing, with the reason as the last error, unless a whole record lies between `offset` and `limit`.
std::optional<uint32_t> msgfile::lengthAt(uint32_t offset, uint32_t limit) {
    uint32_t length = 0;
    if (limit - offset >= kLengthSize && !readAt(offset, kLengthSize, &length)) return std::nullopt;
    if (length != 0 && length % sizeof(wchar_t) == 0 && length <= limit - offset - kLengthSize) return length;
    SetLastError(ERROR_INVALID_DATA);
    return std::nullopt;
}

bool msgfile::readHeadLength() {
    headLength_ = head_ == end_ ? 0 : lengthAt(head_, end_).value_or(0);
    return headLength_ != 0 || head_ == end_;
}

bool msgfile::add(Message& message) {
    unsigned long length = 0;
    const wstr text = message.FlattenText(length);
    const uint64_t size = uint64_t{kLengthSize} + length;
    // A record that `get` cannot parse, such as one with a nameless item, would shut in all that follow it.
    if (length == 0 || !Message{}.ParseText(text, PropertyBag::xmlFull)) return false;

    const coresync lock{lock_};
    if (!file_) return false;
    const bool straight = tail_ == end_;
    const bool grows = straight && (end_ == kFirstRecord || tail_ + size <= maxSize_);
    const uint32_t at = straight && !grows ? kFirstRecord : tail_;
    if (!grows && at + size > head_) return false;

    tail_ = static_cast<uint32_t>(at + size);
    end_ = std::max(end_, tail_);
    if (!writeAt(at, kLengthSize, &length) || !writeAt(at + kLengthSize, length, text.c_str()) || !writeTail() ||
        !FlushFileBuffers(file_.get())) {
        return fail(L"msgfile: add message to '%s' FAILED, error=0x%X");
    }
    if (headLength_ == 0) headLength_ = length;
    return true;
}

MessagePtr msgfile::get() {
    const coresync lock{lock_};
    if (!file_ || headLength_ == 0) return nullptr;

    const std::unique_ptr<wchar_t[]> text{new (std::nothrow) wchar_t[headLength_ / sizeof(wchar_t) + 1]{}};
    if (!text) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    if (!text || !readAt(head_ + kLengthSize, headLength_, text.get())) {
        fail(L"msgfile: get message of '%s' FAILED, error=0x%X");
        return nullptr;
    }
    auto message = std::make_unique<Message>();
    if (message->ParseText(text.get(), PropertyBag::xmlFull)) return message;
    fail(L"msgfile: get message of '%s' FAILED IN PARSE");
    return nullptr;
}

bool msgfile::remove() {
    const coresync lock{lock_};
    if (!file_ || headLength_ == 0) return false;
    return (dropHead() && readHeadLength() && writeHead() && FlushFileBuffers(file_.get())) ||
           fail(L"msgfile: remove message of '%s' FAILED, error=0x%X");
}

/// At the end of the file the head starts over, and the file shrinks to what is still unread.
bool msgfile::dropHead() {
    head_ += kLengthSize + headLength_;
    if (head_ != end_) return true;
    head_ = kFirstRecord;
    if (tail_ == end_) {
        tail_ = kFirstRecord;
        if (!writeTail()) return false;
    }
    return cutAtTail();
}

bool msgfile::readAt(uint32_t offset, uint32_t count, void* buffer) {
    OVERLAPPED position{};
    position.Offset = offset;
    DWORD done = 0;
    return ReadFile(file_.get(), buffer, count, &done, &position) && done == count;
}

bool msgfile::writeAt(uint32_t offset, uint32_t count, const void* buffer) {
    OVERLAPPED position{};
    position.Offset = offset;
    DWORD done = 0;
    return WriteFile(file_.get(), buffer, count, &done, &position) && done == count;
}

bool msgfile::cutAtTail() {
    end_ = tail_;
    return SetFilePointerEx(file_.get(), {.QuadPart = tail_}, nullptr, FILE_BEGIN) && SetEndOfFile(file_.get());
}

bool msgfile::fail(const wchar_t* format) {
    const DWORD error = GetLastError();
    SysMessage(kInfo, format, path_, error);
    file_.reset();
    return false;
}

}  // namespace CORE
