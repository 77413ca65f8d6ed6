/// The per-thread caches of small blocks that the front end puts before the C runtime's heap.
///
/// With many threads at once, every `malloc` and `free` would wait on the one lock of the C runtime's heap. Here each
/// thread keeps the blocks that it frees, by size, and trades them with the others in batches, so that a thread passes
/// a shared lock only once in many blocks. All blocks lie in one reserved range, in spans of 64 KiB that each serve a
/// single size at a time, so that a block's address tells whether it is one of these and how large it is. The shared
/// level counts, span by span, the blocks that are out; a span whose blocks have all come back serves no size any more,
/// is decommitted (but for a few kept for the next), and may then serve any size.
///
/// A free block's two words are one block of AES-128, under a key that each process draws from the system's random
/// numbers and keeps in no block, enciphering where the block leads, its own offset in the range and its span's time
/// (`free_words.h`); they read as a free block's only where what they decipher to names the place where they lie. So a
/// block freed twice, or a pointer into a block, is refused rather than handed to two owners; `free` changes a block's
/// words in one exchange, so that of two threads that free one block at once, one is refused, and a thread gives out
/// the block that it freed last only once it has freed another of its size (or given its blocks to the others), so that
/// the other free, if it comes late, still finds the block free. Since the cipher is a pseudo-random permutation, no
/// number of freed blocks, read at addresses of a program's choosing, shows anything of the key or lets a program make
/// the words of a free block at another place. Each block is checked as it leaves a list: deciphered where the list
/// leads on by its words, and, where it leaves a thread's list (handed out, passed on, or given to the others as the
/// thread ends or on `_heapmin`), compared with a fold of its words under a second key of the process, which its thread
/// keeps in its record and which a write that changes the words keeps only once in 2^32. So a write into the two words
/// of a freed block ends the process with a line that says that the heap is damaged, as the heap of Windows does,
/// rather than hand out a block that is in use or no block at all; bytes past the two words are not read. Of the ways
/// that pass a thread's list on, the one on which such a write goes unreported is the end of a thread by
/// `TerminateThread`, whose lists may be in the middle of a change: another thread gives them back only down to their
/// first block that does not read as free or stands in the list twice, and says nothing. What the words cannot tell is
/// a block's own earlier words written back in the same time of its span, where it lies in a list that leads on by its
/// words: they are a free block's there, and such a list hands out the block that they lead to again.
#pragma once

#include <cstddef>

namespace CORE::small_blocks {

/// Larger blocks come from the heap.
inline constexpr size_t kLargest = 1024;

/// Reserves the range and its records. False when they are not to be had; nothing is given out then.
[[nodiscard]] bool start() noexcept;

/// Null when the size is above `kLargest` or the range is full. The bytes past `size` that the block holds are zero,
/// so that growing it within its size class, as `_recalloc` does, shows no earlier owner's bytes.
[[nodiscard]] void* allocate(size_t size) noexcept;

/// Whether the address lies in the range, where only blocks of `allocate` lie.
[[nodiscard]] bool holds(const void* block) noexcept;

/// The bytes that a block of the range can hold, at least what was asked for, when the address is the start of a
/// block given out now; 0 for a block that was freed or never given out, and for an address inside a block.
[[nodiscard]] size_t sizeIfGivenOut(const void* block) noexcept;

/// For a block given out now; false, and nothing changes, for any other address of the range. Once the process ends
/// no lock is taken, so a block freed then may stay unused.
[[nodiscard]] bool release(void* block) noexcept;

/// On the thread that ends, as the loader tells of its end: its caches go to the others.
void threadEnds() noexcept;

/// Gives the calling thread's caches back and decommits every span that serves no size, as `_heapmin` asks.
void minimise() noexcept;

/// The bytes of the blocks given out now, over all threads: what a walk of the heaps does not see.
[[nodiscard]] size_t bytesInUse() noexcept;

/// The bytes of the range that are committed now: the spans that serve a size and those kept for the next.
[[nodiscard]] size_t bytesCommitted() noexcept;

}  // namespace CORE::small_blocks
