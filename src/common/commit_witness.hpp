#pragma once
// What a keyed write's store transaction tells the request it serves: just
// before its COMMIT, the transaction's id and the answer the write gives if it
// commits; and, when the COMMIT got no answer that could be settled, that the
// write is left in doubt. The request installs a witness for the length of
// its action; the write course calls it (services/service_courses.hpp).
//
//     KeyWitness witness(...);                 // a CommitWitness
//     CommitWitness::Scope scope(witness);     // this fiber's, until the scope ends
//     route.run(context);                      // the write calls current()->before_commit(...)

#include <string_view>
#include <utility>

#include "common/fiber.hpp"

namespace dz {

class CommitWitness {
  public:
    CommitWitness() = default;
    CommitWitness(const CommitWitness&) = delete;
    CommitWitness& operator=(const CommitWitness&) = delete;

    // Raises to stop the commit: the write then rolls back and fails.
    virtual void before_commit(std::string_view xact, std::string_view answer) = 0;
    // The COMMIT's fate stayed unknown until the write had to answer.
    virtual void left_in_doubt() noexcept = 0;

    // The running request's witness, or null.
    [[nodiscard]] static CommitWitness* current() noexcept {
        return static_cast<CommitWitness*>(fiber::local_slot());
    }

    class Scope {
      public:
        explicit Scope(CommitWitness& witness) noexcept
            : previous_(std::exchange(fiber::local_slot(), &witness)) {}
        ~Scope() { fiber::local_slot() = previous_; }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        void* previous_;
    };

  protected:
    ~CommitWitness() = default;
};

}  // namespace dz
