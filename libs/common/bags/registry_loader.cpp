// Reading a registry key, with all below it, into a bag.
#include <relaymesh/corelogger.h>
#include <relaymesh/corestrmap.h>
#include <relaymesh/corestrvec.h>
#include <relaymesh/property_bag.h>

#include "libs/common/bags/properties.h"

namespace CORE {
namespace {

constexpr wchar_t kRenameSubKeys[] = L"loadFromRegistry_RenameSubKeys";

/// False when the keys nest too deeply. That ends the whole load, since a key that leads back to itself would otherwise
/// be read over and over along each of its paths.
bool loadKey(Properties& list, const wstr& path, size_t depth) {
    wstr subBagName;
    for (const auto& [name, text] : wstr::enumRegistryValues(path)) {
        if (name.equalsi(kRenameSubKeys)) {
            subBagName = text;
        } else {
            list.append(wstr(name), wstr(text));
        }
    }

    for (const wstr& subKey : wstr::enumRegistryKeys(path)) {
        if (depth == PropertyBag::kMaxDepth) return false;
        wstr subPath = path;
        subPath.appendPath(subKey);
        const auto subBag = makeRef<Properties>();
        list.append(wstr(subBagName.empty() ? subKey : subBagName), subBag);
        if (!loadKey(*subBag, subPath, depth + 1)) return false;
    }
    return true;
}

}  // namespace

void PropertyBag::loadFromRegistry(const wchar_t* path) {
    if (!loadKey(*list_, path, 0)) corelogger::warning(L"PropertyBag: keys nested too deeply below %s", path);
}

}  // namespace CORE
