// SpawnObject: one of posix_spawn's attribute or file-action objects, initialised when made and
// destroyed when released, on every path. init_error() is init's result (0, or an error
// number); a handle whose init failed destroys nothing. Header only, and it needs nothing else
// of torvik, so the test support may use it too. One thread at a time.
#pragma once

#include <spawn.h>

namespace torvik {

template <class T, int (*init)(T*), int (*destroy)(T*)>
class SpawnObject {
public:
    SpawnObject() : init_error_(init(&object_)) {}
    ~SpawnObject() {
        if (init_error_ == 0) destroy(&object_);
    }
    SpawnObject(const SpawnObject&) = delete;
    SpawnObject& operator=(const SpawnObject&) = delete;

    int init_error() const { return init_error_; }
    T* get() { return &object_; }

private:
    T object_{};
    int init_error_;
};

using SpawnAttributes =
    SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;
using FileActions = SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                posix_spawn_file_actions_destroy>;

}  // namespace torvik
