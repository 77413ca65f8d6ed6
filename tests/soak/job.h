// What a request asks for and the worker that does it. The right answer follows from the request alone.
#pragma once

#include <relaymesh/relaymesh.h>

#include <string>

#include "libs/common/bytes.h"

namespace soak {

enum class Task {
    Answer,  ///< Ok, after the fragments.
    Refuse,  ///< Error, with the same contents.
    Hold,    ///< No answer: the worker keeps the request until it is cancelled or its sender has gone.
};

struct Job {
    std::wstring queue;
    int64_t token = 0;  ///< No two jobs have the same, and it decides every byte of both attachments.
    Task task = Task::Answer;
    int fragments = 0;
    size_t attachmentSize = 0;

    CORE::PropertyBag request() const;
    CORE::Bytes attachment() const;

    bool isFragment(int index, const CORE::PropertyBag& bag) const;
    bool isAnswer(const CORE::PropertyBag& bag, const CORE::MsgBinary* binary) const;
};

inline constexpr wchar_t kJobHint[] = L"Job";

void addJobWorker(const std::wstring& queue, unsigned long flags);

/// The requests that the workers of this process hold now.
long heldJobs();

/// The result of a job with an attachment of that size. A wrong answer, or none in time, ends the process.
CORE::respType resultOfJob(const std::wstring& queue, CORE::MessageChannel* channel, size_t attachmentSize = 0);

/// Whether such a job is answered Ok.
inline bool reaches(const std::wstring& queue, CORE::MessageChannel* channel, size_t attachmentSize = 0) {
    return resultOfJob(queue, channel, attachmentSize) == CORE::respType::Ok;
}

}  // namespace soak
