// An explicit instantiation covers only the members whose bodies it can see, so they all meet here.

#include "libs/common/strings/members/base64.h"
#include "libs/common/strings/members/buffer.h"
#include "libs/common/strings/members/comparison.h"
#include "libs/common/strings/members/conversion.h"
#include "libs/common/strings/members/editing.h"
#include "libs/common/strings/members/escaping.h"
#include "libs/common/strings/members/files.h"
#include "libs/common/strings/members/formatting.h"
#include "libs/common/strings/members/numbers.h"
#include "libs/common/strings/members/paths.h"
#include "libs/common/strings/members/registry.h"
#include "libs/common/strings/members/search.h"
#include "libs/common/strings/members/splitting.h"
#include "libs/common/strings/members/system_names.h"
#include "libs/common/strings/members/time_stamps.h"

namespace CORE {

template class corestring<char>;
template class corestring<wchar_t>;

static_assert(sizeof(mstr) == sizeof(void*) && sizeof(wstr) == sizeof(void*));

}  // namespace CORE
