// _ZanvoVecEnv.__new__ and the object's release: parse, convert every argument
// in signature order, validate, choose the thread count (and build a dedicated
// pool), load the ROM, build the catalog and the environment, make the
// instance token and fill the object. The interpreter lock stays held
// throughout; the first failure raises and drops everything made so far.
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cartridge.h"
#include "constructor_validation.h"
#include "zanvo_vec_env_object.h"

namespace pyapi {

namespace {

constexpr const char* PARAMS[] = {
    "rom_path",         "num_envs",           "frame_skip",         "grayscale",
    "frame_stack",      "crop_top",           "crop_bottom",        "resize_width",
    "resize_height",    "state_catalog_data", "state_catalog_names", "seed",
    "frame_maxpool",    "noop_reset_max",     "sticky_action_prob", "crop_left",
    "crop_right",       "crop_mode",          "crop_fill",          "resize_algorithm",
    "num_threads",      "extra_info_ids",
};
constexpr size_t PARAM_COUNT = sizeof(PARAMS) / sizeof(PARAMS[0]);
const bind::Signature SIGNATURE = bind::signature("_ZanvoVecEnv.__new__()", PARAMS, 2);

// Converts `slot` into `out` with `convert` unless it was not given (the
// default stays). False with the exception set on failure.
template <class T, class Convert>
bool convert_given(PyObject* slot, const char* name, T& out, Convert convert) {
  if (slot == nullptr) return true;
  auto value = convert(slot, name);
  if (!value) return false;
  out = std::move(*value);
  return true;
}

// Step 2: every argument in signature order; None only where it is accepted.
bool convert_arguments(PyObject* const* a, ConstructorValues& v) {
  return convert_given(a[0], PARAMS[0], v.rom_path, bind::to_utf8) &&
         convert_given(a[1], PARAMS[1], v.num_envs, bind::to_u64) &&
         convert_given(a[2], PARAMS[2], v.frame_skip, bind::to_u64) &&
         convert_given(a[3], PARAMS[3], v.grayscale, bind::to_bool) &&
         convert_given(a[4], PARAMS[4], v.frame_stack, bind::to_u64) &&
         convert_given(a[5], PARAMS[5], v.crop_top, bind::to_u64) &&
         convert_given(a[6], PARAMS[6], v.crop_bottom, bind::to_u64) &&
         convert_given(a[7], PARAMS[7], v.resize_width, bind::to_u64) &&
         convert_given(a[8], PARAMS[8], v.resize_height, bind::to_u64) &&
         (bind::is_none_or_missing(a[9]) ||
          convert_given(a[9], PARAMS[9], v.state_catalog_data, bind::to_bytes_like_sequence)) &&
         (bind::is_none_or_missing(a[10]) ||
          convert_given(a[10], PARAMS[10], v.state_catalog_names, bind::to_utf8_sequence)) &&
         convert_given(a[11], PARAMS[11], v.seed, bind::to_u64) &&
         convert_given(a[12], PARAMS[12], v.frame_maxpool, bind::to_bool) &&
         convert_given(a[13], PARAMS[13], v.noop_reset_max, bind::to_i64) &&
         convert_given(a[14], PARAMS[14], v.sticky_action_prob, bind::to_f64) &&
         convert_given(a[15], PARAMS[15], v.crop_left, bind::to_u64) &&
         convert_given(a[16], PARAMS[16], v.crop_right, bind::to_u64) &&
         convert_given(a[17], PARAMS[17], v.crop_mode, bind::to_utf8) &&
         convert_given(a[18], PARAMS[18], v.crop_fill, bind::to_u8) &&
         convert_given(a[19], PARAMS[19], v.resize_algorithm, bind::to_utf8) &&
         (bind::is_none_or_missing(a[20]) ||
          convert_given(a[20], PARAMS[20], v.num_threads, bind::to_i64)) &&
         (bind::is_none_or_missing(a[21]) ||
          convert_given(a[21], PARAMS[21], v.extra_info_ids, bind::to_bytes_like));
}

// Step 4. The CPU count is asked only for an explicit request; the
// process-wide pool's size only for the default (asking it creates that pool).
ThreadPlan choose_threads(const ConstructorValues& v) {
  if (v.num_threads) {
    const uint64_t cpus = bind::available_cpu_count().value_or(1);
    return plan_threads(v.num_envs, v.num_threads, cpus, 0);
  }
  const int shared = oneapi::tbb::this_task_arena::max_concurrency();
  return plan_threads(v.num_envs, std::nullopt, 0, shared > 0 ? static_cast<uint64_t>(shared) : 1);
}

// Step 5: reads the ROM file and verifies it. False with the exception set:
// the cartridge error's RuntimeError, or the exception of a signal handler that
// raised while a blocking open or read waited (a FIFO without a writer, or a
// slow one: Ctrl-C gives KeyboardInterrupt), which ends the read. Running out
// of memory for the file's bytes throws (std::bad_alloc, std::length_error)
// with the file closed. Nothing of the read is kept on failure.
bool load_rom(const std::string& path, std::optional<nes::Cartridge>& out) {
  // An interrupted call runs the interpreter's signal handlers; a handler
  // that does not raise lets the read go on.
  auto read = nes::read_rom_file(path, [] { return PyErr_CheckSignals() == 0; });
  if (std::holds_alternative<nes::RomReadCancelled>(read)) return false;
  if (auto* error = std::get_if<nes::CartridgeError>(&read)) return bind::raise(PyExc_RuntimeError, error->text());
  auto cartridge = nes::cartridge_from_image(std::get<std::vector<uint8_t>>(std::move(read)), expected_rom_digest());
  if (auto* error = std::get_if<nes::CartridgeError>(&cartridge)) {
    return bind::raise(PyExc_RuntimeError, error->text());
  }
  out.emplace(std::get<nes::Cartridge>(std::move(cartridge)));
  return true;
}

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* slots[PARAM_COUNT] = {};
  if (!bind::parse_tuple(SIGNATURE, args, kwargs, slots)) return nullptr;

  ConstructorValues values;
  if (!convert_arguments(slots, values)) return nullptr;

  auto validated = validate_constructor_values(values);
  if (auto* text = std::get_if<std::string>(&validated)) return bind::raise_null(PyExc_ValueError, *text);
  vec::EnvConfig config = std::get<vec::EnvConfig>(validated);

  const ThreadPlan plan = choose_threads(values);
  config.thread_count = plan.thread_count;
  config.min_parallel_lanes = plan.min_parallel_lanes;
  std::optional<vec::WorkerPool> pool;
  if (plan.dedicated_pool) {
    auto built = vec::WorkerPool::dedicated(plan.thread_count);
    if (auto* text = std::get_if<std::string>(&built)) {
      return bind::raise_null(PyExc_RuntimeError, vec::thread_pool_error(*text));
    }
    pool.emplace(std::move(std::get<vec::WorkerPool>(built)));
  }

  // Steps 5 to 7. Running out of memory anywhere in them (the ROM's bytes, the
  // catalog, the lanes) raises MemoryError; what was made is gone with the
  // unwinding, the pool is shut down on return.
  std::optional<vec::KorvaVecEnv> env;
  try {
    std::optional<nes::Cartridge> cartridge;
    if (!load_rom(values.rom_path, cartridge)) return nullptr;

    auto catalog = vec::build_state_catalog(std::move(values.state_catalog_data),
                                            std::move(values.state_catalog_names));
    if (auto* text = std::get_if<std::string>(&catalog)) return bind::raise_null(PyExc_ValueError, *text);

    auto made = vec::KorvaVecEnv::create(*cartridge, config,
                                         std::move(std::get<std::vector<vec::CatalogEntry>>(catalog)),
                                         values.seed, std::move(values.extra_info_ids));
    if (auto* missing = std::get_if<nes::MissingStateField>(&made)) {
      return bind::raise_null(PyExc_ValueError, missing->message());
    }
    env.emplace(std::move(std::get<vec::KorvaVecEnv>(made)));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::length_error&) {
    return PyErr_NoMemory();
  }  // the cartridge is released at the end of the try block

  InstanceTokenRef token = std::make_shared<const InstanceToken>();

  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;  // env, token and pool are released on return

  auto* record = ::new (reinterpret_cast<ZanvoVecEnvObject*>(self)->storage) ZanvoVecEnvRecord{
      std::move(*env), std::move(token), std::move(pool), plan.thread_count, {}};
  record->borrow_flag.store(0);
  return self;
}

}  // namespace

PyObject* zanvo_vec_env_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return bind::boundary([&] { return construct(type, args, kwargs); });
}

void zanvo_vec_env_dealloc(PyObject* self) {
  bind::boundary([&] {
    ZanvoVecEnvRecord& record = env_record(self);
    // In this order: the environment, then the pool (its workers are told to
    // stop and wind down on their own), then the token.
    { vec::KorvaVecEnv released = std::move(record.env); }
    record.thread_pool.reset();
    record.instance_token.reset();
    std::destroy_at(&record);
  });
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

}  // namespace pyapi
