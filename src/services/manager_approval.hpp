#pragma once
// What costs the restaurant money once the kitchen has it on paper:
// cancelling or reducing a printed item, removing a printed item's add-ons,
// printing an item's ticket again. Where the installer asks for it
// (DAZAVUD_MANAGER_APPROVAL=required), such an act needs a manager: a user
// whose record has ususuper "S" (the back office's supervisor flag), either
// the signed-in waiter or one whose code and password came with the request.
// Otherwise the write answers its failure text and writes nothing.
//
//   const Approval approval = Approval::by(manager_code);  // 0: nobody approves
//   TPedidosService::ExcluirItem(12, 3, approval);
//   if (approval.refused()) ...;  // the act needed a manager and had none

#include <cstdint>

namespace dz::services {

class Approval {
  public:
    // Nothing is asked: every act goes ahead (the setting off).
    Approval() = default;
    // Costly acts need a manager; `manager` is the user code of the one who
    // approves, 0 for nobody.
    [[nodiscard]] static Approval by(std::int32_t manager) noexcept {
        Approval approval;
        approval.asked_ = true;
        approval.manager_ = manager;
        return approval;
    }

    [[nodiscard]] bool asked() const noexcept { return asked_; }
    // Whether a costly act may go ahead; one that may not is remembered, so
    // that the caller can say why nothing was written.
    [[nodiscard]] bool allows_costly_act() const noexcept {
        if (!asked_) return true;
        if (manager_ != 0) {
            approved_ = true;
            return true;
        }
        refused_ = true;
        return false;
    }
    // Whether a costly act went ahead on the manager's approval, or was refused.
    [[nodiscard]] bool approved() const noexcept { return approved_; }
    [[nodiscard]] bool refused() const noexcept { return refused_; }
    [[nodiscard]] std::int32_t manager() const noexcept { return manager_; }

  private:
    bool asked_ = false;
    std::int32_t manager_ = 0;
    mutable bool approved_ = false;  // one request's, on its own fiber
    mutable bool refused_ = false;
};

// DAZAVUD_MANAGER_APPROVAL: empty or "off" (the default), or "required";
// anything else raises dz::Error naming the setting. Read once at start-up.
void configure_manager_approval_from_environment();
[[nodiscard]] bool manager_approval_required() noexcept;

}  // namespace dz::services
