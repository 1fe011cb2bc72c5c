#pragma once

// A script state that offers the `solution` usertype, with a solution for its chunks to work
// on, for driving the usertype and its closures from tests.

#include <memory>
#include <mutex>
#include <string>

#include <sol/sol.hpp>

#include "instance_lua_harness.h"
#include "qx/iface/lua_manager.h"
#include "qx/iface/solution.h"
#include "solution_impl.h"
#include "solution_impl_lua.h"
#include "test_support.h"

namespace tavrin::qx::test {

// Every state prepared from now on offers the `solution` usertype, under the name with which
// the plug-in registers it.
inline void registerSolutionUsertypeOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        (void)iface::LuaManager::registerInitHandler("solution", &SolutionImpl::luaInit);
    });
}

// A solution with nothing loaded, owned the way the host owns one.
inline std::shared_ptr<iface::Solution> makeUnloadedSolution(
    const std::string& path = "no-such-folder") {
    return std::make_shared<SolutionImpl>(path);
}

// A prepared state whose global `sol` is a `solution` value for `solution()`.
class SolutionScript {
public:
    SolutionScript() : solution_(makeUnloadedSolution()) {
        registerSolutionUsertypeOnce();
        state_ = std::make_unique<ScriptState>();
        setSolution("sol", solution_);
    }

    iface::Solution& solution() { return *solution_; }
    std::shared_ptr<iface::Solution>& solutionPointer() { return solution_; }
    iface::UiCallback& ui() { return *solution_->uiCallback(); }
    ScriptState& state() { return *state_; }

    ChunkResult run(const std::string& code) { return state_->run(code); }

    void setSolution(const std::string& name, const std::shared_ptr<iface::Solution>& solution) {
        auto handle = state_->engine().acquireState();
        handle.state()[name] = internal::makeSolutionValue(handle.state().lua_state(), solution);
    }

    // A value pushed as a bare pointer, without the link that tells when the solution is gone.
    void setBareSolution(const std::string& name, iface::Solution* solution) {
        auto handle = state_->engine().acquireState();
        handle.state()[name] = solution;
    }

private:
    std::shared_ptr<iface::Solution> solution_;
    std::unique_ptr<ScriptState> state_;
};

}  // namespace tavrin::qx::test
