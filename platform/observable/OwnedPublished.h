#pragma once

#include "platform/observable/ObservableObject.h"

namespace korvel {

// Tests set an owned value through this; their seams define it.
class OwnedPublishedWriter;

// A Published value that everyone reads and only its owner sets: readers see the read side of Published, and
// only the owner's members (and a test's writer) reach set(), assignment, mutate() and anyThreadSetter().
template <class Owner, class T> class OwnedPublished : private Published<T> {
public:
    using Published<T>::Published;
    using Published<T>::get;
    using Published<T>::operator();
    using Published<T>::operator const T&;
    using Published<T>::operator->;
    using Published<T>::name;

private:
    friend Owner;
    friend class OwnedPublishedWriter;
    using Published<T>::operator=;
};

} // namespace korvel
