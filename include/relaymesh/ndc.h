/// The nested diagnostic context: a stack of short texts that the log files show behind every line of a thread.
///
/// Ownership and threading: each thread has a stack of its own, which holds copies and ends with the thread. Nothing
/// here takes a lock, and a thread that never pushes has no stack at all.
///
/// Layer: logging
#pragma once

#include <relaymesh/api.h>
#include <relaymesh/corestring.h>
#include <relaymesh/corestrvec.h>

namespace CORE {

class RMX_API NDC {
public:
    NDC() = delete;

    /// Adds an entry on top; null adds an empty one.
    static void push(const wchar_t* text);

    /// Removes and returns the top entry; empty when there is none.
    static wstr pop();

    /// The top entry; empty when there is none.
    static wstr peek();

    /// The entries from the bottom up, joined by `separator`. Null joins them with NUL characters, which is the form
    /// that travels in messages.
    static wstr get(const wchar_t* separator);

    static int getDepth();

    /// Drops all but the `depth` bottom entries. A negative depth drops nothing.
    static void setMaxDepth(int depth);

    /// Drops every entry.
    static void clear();

    /// Drops every entry and frees the stack.
    static void remove();

    /// A copy of the entries, bottom first.
    static corestrvec<wchar_t> cloneStack();

    /// Puts `entries` on top of the thread's own, or in their place. No entries change nothing, even with `replace`.
    static void inherit(const corestrvec<wchar_t>& entries, bool replace);
};

/// Carries the context that came with a message (`NDC::get(nullptr)` of its sender) on top of the calling thread's,
/// and cuts the stack back at the end of the scope. An empty context costs nothing and changes nothing.
class RMX_API InheritedContext {
public:
    explicit InheritedContext(const wstr& received);
    ~InheritedContext();
    InheritedContext(const InheritedContext&) = delete;
    InheritedContext& operator=(const InheritedContext&) = delete;

private:
    int ownDepth_ = -1;
};

}  // namespace CORE
