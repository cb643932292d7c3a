#include <atomic>

#include "scripting/lua_modded/lua_modded.hpp"

namespace tavix::scripting::lua_modded {

namespace {

// Registry name of the metatable shared by every host-function value of a state.
constexpr const char* kMetatableName = "tavix.hostfunction";

std::atomic<std::int64_t> liveHandles{0};

// The handle: one heap object per pushed value, owned by the userdata until __gc releases it.
struct HostFunctionBox {
  explicit HostFunctionBox(RawHostFunction f) : fn(std::make_shared<const RawHostFunction>(std::move(f))) {
    liveHandles.fetch_add(1);
  }
  ~HostFunctionBox() { liveHandles.fetch_sub(1); }
  HostFunctionBox(const HostFunctionBox&) = delete;
  HostFunctionBox& operator=(const HostFunctionBox&) = delete;
  // Shared so that a call in progress keeps the function alive even if the value is collected
  // meanwhile (the call removed the value's last stack reference).
  std::shared_ptr<const RawHostFunction> fn;
};

// The block of a host-function value: one pointer to its box, null once released.
using Block = HostFunctionBox*;

// The block of our userdata at `index`, or null for any other value (another userdata type, a light
// userdata, a non-userdata). Stack unchanged.
Block* ownBlockAt(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TUSERDATA) return nullptr;
  if (lua_objlen(L, index) != sizeof(Block)) return nullptr;
  if (lua_getmetatable(L, index) == 0) return nullptr;
  luaL_getmetatable(L, kMetatableName);
  bool ours = lua_rawequal(L, -1, -2) != 0;
  lua_pop(L, 2);
  if (!ours) return nullptr;
  return static_cast<Block*>(lua_touserdata(L, index));
}

struct ArgErrorRequest {
  int position;
  const char* message;
};

// Run inside lua_cpcall: raises the argument error there, where the unwinding stops.
int raiseArgError(lua_State* L) {
  auto* request = static_cast<ArgErrorRequest*>(lua_touserdata(L, 1));
  return luaL_argerror(L, request->position, request->message);
}

}  // namespace

void pushImportedFunction(lua_State* L, RawHostFunction f) {
  auto box = std::make_unique<HostFunctionBox>(std::move(f));
  auto* block = static_cast<Block*>(lua_newuserdata(L, sizeof(Block)));
  *block = nullptr;  // released state until the metatable (and so __gc) is in place
  if (luaL_newmetatable(L, kMetatableName) != 0) {
    lua_pushcfunction(L, hsmethod__gc);
    lua_setfield(L, -2, "__gc");
    lua_pushcfunction(L, hsmethod__call_or_error);
    lua_setfield(L, -2, "__call");
  }
  lua_setmetatable(L, -2);
  *block = box.release();
}

int hsmethod__call(lua_State* L) {
  Block* block = ownBlockAt(L, 1);
  if (block == nullptr) {
    lua_pushstring(L, "host function called through a value that is not a host function");
    return -1;
  }
  HostFunctionBox* box = *block;
  if (box == nullptr) {
    lua_pushstring(L, "host function called after its release");
    return -1;
  }
  std::shared_ptr<const RawHostFunction> fn = box->fn;
  lua_remove(L, 1);
  try {
    return (*fn)(L);
  } catch (const std::exception& e) {
    // The wrappers never let a failure out; this keeps a stray one from crossing the interpreter.
    pushHostText(L, e.what());
    return -1;
  }
}

int hsmethod__gc(lua_State* L) {
  Block* block = ownBlockAt(L, -1);
  if (block == nullptr) return 0;
  std::unique_ptr<HostFunctionBox> box(*block);
  *block = nullptr;
  return 0;
}

std::int64_t liveHostFunctionCount() { return liveHandles.load(); }

int reportArgumentError(lua_State* L, int position, const std::string& message) {
  ArgErrorRequest request{position, message.c_str()};
  lua_cpcall(L, raiseArgError, &request);  // leaves the composed message on top
  return -1;
}

}  // namespace tavix::scripting::lua_modded
