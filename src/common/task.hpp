#pragma once
// A callable run once, with no arguments; move-only, so it may own an Asio
// handler (std::function needs a copyable target).

#include <memory>
#include <utility>

namespace dz {

class Task {
  public:
    Task() = default;
    template <class F>
    Task(F f)  // NOLINT(google-explicit-constructor)
        : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
    void operator()() { impl_->run(); }
    [[nodiscard]] explicit operator bool() const noexcept { return impl_ != nullptr; }

  private:
    struct Base {
        Base() = default;
        Base(const Base&) = delete;
        Base& operator=(const Base&) = delete;
        virtual ~Base() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct Impl final : Base {
        explicit Impl(F&& fn) : f(std::move(fn)) {}
        void run() override { f(); }
        F f;
    };
    std::unique_ptr<Base> impl_;
};

}  // namespace dz
