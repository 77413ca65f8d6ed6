/// Members of `corestring`: taking file and registry paths apart and putting them together.
#pragma once

#include <relaymesh/corestrvec.h>

#include "libs/common/strings/characters.h"

namespace CORE {

template <class T>
corestring<T> corestring<T>::path(const T* text) {
    corestring result = text;
    result.findAndReplace(T{'/'}, T{'\\'});
    return result;
}

template <class T>
void corestring<T>::appendPath(const T* part) {
    if (!part) return;
    const corestring addition = path(part);
    if (!empty() && back() != '\\' && addition.front() != '\\') append('\\');
    append(addition);
}

template <class T>
corestring<T> corestring<T>::firstPath(const T* text) {
    const corestring whole = path(text);
    return whole.left(whole.find('\\'));
}

template <class T>
corestring<T> corestring<T>::dropFirstPath(const T* text) {
    const corestring whole = path(text);
    const size_t separator = whole.find('\\');
    return separator == npos ? corestring() : whole.substr(separator + 1);
}

template <class T>
corestring<T> corestring<T>::lastPath(const T* text) {
    const corestring whole = path(text);
    const size_t separator = whole.findr('\\');
    return separator == npos ? whole : whole.substr(separator + 1);
}

template <class T>
corestring<T> corestring<T>::dropLastPath(const T* text) {
    const corestring whole = path(text);
    const size_t separator = whole.findr('\\');
    return separator == npos ? corestring() : whole.left(separator);
}

template <class T>
corestring<T> corestring<T>::dropSuffix(const T* name) {
    const TextView<T> whole = name;
    return whole.substr(0, whole.rfind('.'));
}

template <class T>
corestring<T> corestring<T>::normalizePath(const T* text) {
    const corestrvec<T> components = path(text).split('\\', true);
    const bool onNetwork = components.size() > 2 && components[0].empty() && components[1].empty();
    corestring result = onNetwork ? RMX_TEXT(T, "\\\\") : nullptr;
    for (const corestring& component : components) {
        if (component.view() == RMX_TEXT(T, "..")) {
            if (corestring parent = dropLastPath(result); !parent.empty()) result = std::move(parent);
        } else if (!component.empty() && component.view() != RMX_TEXT(T, ".")) {
            result.appendPath(component);
        }
    }
    return result;
}

}  // namespace CORE
