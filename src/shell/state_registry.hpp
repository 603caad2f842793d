// Managed state of the application, looked up by type.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace vorblin::shell {

// Managed state, looked up by type. The registry owns every value until the process ends.
class StateRegistry {
public:
    // Registers `value` unless a value of the same type is registered already; then the
    // existing one stays and `value` is discarded. Returns whether `value` was taken.
    template <class T> bool manage(std::unique_ptr<T> value)
    {
        std::lock_guard lock(mutex_);
        auto [it, inserted] = states_.try_emplace(std::type_index(typeid(T)), nullptr);
        if (!inserted)
            return false;
        it->second = std::shared_ptr<void>(std::move(value));
        return true;
    }

    template <class T> T* get() const
    {
        std::lock_guard lock(mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
    }

private:
    mutable std::mutex mutex_;
    std::map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace vorblin::shell
