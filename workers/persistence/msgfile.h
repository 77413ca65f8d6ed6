/// A persistent worker's message file: a ring of records, each a 32-bit length and a message in the text form.
///
///     magic, head, tail | records ...            all little-endian
///
/// The unread records run from head to tail, where tail is the end of the file; or, once the ring has wrapped, from
/// head to the end and then from the header to tail. Every change is flushed before it is reported, and a process that
/// is killed between any two writes leaves a file that opens. After a failure the file is closed and stays so.
#pragma once

#include <relaymesh/coresync.h>
#include <relaymesh/message.h>

#include "libs/common/unique.h"

namespace CORE {

/// Any thread may call any member.
class msgfile {
public:
    /// Opens or creates `name`.msg in the configured folder. A `maxKB` of 0 means the configured size.
    bool open(const wstr& name, uint32_t maxKB);
    void close();

    /// False when the file is closed, full or cannot be written, and for a message that the text form cannot hold.
    bool add(Message& message);

    /// The oldest message, which stays in the file until `remove`; null when there is none.
    MessagePtr get();
    bool remove();

private:
    struct Header {
        uint32_t magic;
        uint32_t head;
        uint32_t tail;
    };
    static constexpr uint32_t kFirstRecord = sizeof(Header);

    bool create();
    bool load(uint64_t size);
    bool recover();
    bool recordsChain(uint32_t from, uint32_t to);
    std::optional<uint32_t> lengthAt(uint32_t offset, uint32_t limit);
    bool readHeadLength();
    bool dropHead();

    bool readAt(uint32_t offset, uint32_t count, void* buffer);
    bool writeAt(uint32_t offset, uint32_t count, const void* buffer);
    bool writeHead() { return writeAt(offsetof(Header, head), sizeof head_, &head_); }
    bool writeTail() { return writeAt(offsetof(Header, tail), sizeof tail_, &tail_); }
    bool cutAtTail();
    bool fail(const wchar_t* format);

    corecritsec lock_;
    wstr path_;
    uint64_t maxSize_ = 0;
    UniqueFile file_;
    uint32_t end_ = 0;
    uint32_t head_ = 0;
    uint32_t tail_ = 0;
    uint32_t headLength_ = 0;  ///< 0 when the file holds no record.
};

}  // namespace CORE
