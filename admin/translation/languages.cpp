// What a host sees of translation and of its resource libraries.
#include <relaymesh/relaymesh.h>

#include "admin/translation/resource_dlls.h"
#include "admin/translation/translator_tables.h"
#include "workers/work_item_int.h"

namespace CORE {

wstr Relaymesh::Translate(wstr& text, unsigned short languageId) {
    return g_translator->translateText(languageId, text);
}

wstr Relaymesh::Translate(wstr& text, WorkItem* item) {
    return Translate(text, getLanguageId(item));
}

wstr Relaymesh::Translate(const wchar_t* text, unsigned short languageId) {
    return g_translator->translateText(languageId, text);
}

wstr Relaymesh::Translate(const wchar_t* text, WorkItem* item) {
    return Translate(text, getLanguageId(item));
}

unsigned short Relaymesh::getLanguageId(WorkItem* item) {
    const LANGID current = g_translator->currentLanguage();
    const Message* request = item ? item->get_pint()->request() : nullptr;
    return request ? request->GetLanguageId(current) : current;
}

bool Relaymesh::InitResourceDll(unsigned int translateResourceId, const wchar_t* directory, const wchar_t* baseName,
                                unsigned short preferredLanguage) {
    return g_resourceDlls->initialise({translateResourceId, directory, baseName, preferredLanguage});
}

HINSTANCE Relaymesh::SetResourceInstance(unsigned short language) {
    return language != 0 ? g_resourceDlls->setResourceLanguage(language) : nullptr;
}

HINSTANCE Relaymesh::SetResourceInstance(const wchar_t* text, unsigned int stringId) {
    return g_resourceDlls->selectResourceByString(text, stringId);
}

HINSTANCE Relaymesh::LoadResourceLanguage(unsigned short language) {
    return language != 0 ? g_resourceDlls->loadResourceDll(language) : nullptr;
}

HINSTANCE Relaymesh::GetResourceInstance() {
    return g_resourceDlls->current().library;
}

unsigned short Relaymesh::GetResourceLanguage() {
    return g_resourceDlls->current().language;
}

wstr Relaymesh::GetResourceLanguageName() {
    switch (PRIMARYLANGID(GetResourceLanguage())) {
        case LANG_CHINESE: return L"cn";
        case LANG_GERMAN: return L"de";
        case LANG_FRENCH: return L"fr";
        case LANG_JAPANESE: return L"ja";
        case LANG_KOREAN: return L"ko";
        default: return L"en";
    }
}

wstr Relaymesh::GetResourceString(unsigned int stringId) {
    return g_resourceDlls->string(stringId);
}

}  // namespace CORE
