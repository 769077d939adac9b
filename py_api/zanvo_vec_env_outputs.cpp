// The output methods: info_into, extra_info_into, ram_into and rgb_frames_into.
// Each parses, takes its borrow, converts its arrays in signature order, runs
// its checks in their fixed order (nothing is written when one refuses), then
// copies with the interpreter lock released. Every borrow is given back on
// every way out.
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Defined for x86 targets only. It gates both the SSSE3 routine and the run-time CPU probe, so on
// other targets interleave_frame compiles down to the scalar call.
#define ZANVO_HAVE_X86 1
#endif

#include "zanvo_vec_env_object.h"

namespace pyapi {

namespace {

using bind::Access;
using bind::ArrayArg;
using bind::Element;

// -- info_into --

constexpr const char* INFO_PARAMS[] = {
    "x_pos", "coins", "level_hi", "level_lo", "lives", "score", "scrolling", "time", "xscroll_hi", "xscroll_lo",
};
constexpr size_t INFO_COUNT = sizeof(INFO_PARAMS) / sizeof(INFO_PARAMS[0]);
const bind::Signature INFO_SIGNATURE = bind::signature("_ZanvoVecEnv.info_into()", INFO_PARAMS);
// Entry i is the element type demanded of INFO_PARAMS[i], and it has to agree with the span type
// taken from a[i] in info_into: entry 5, "score", is UInt32 here and span<uint32_t> there. A new
// column must go in at the same position in all three places.
constexpr Element INFO_ELEMENTS[INFO_COUNT] = {
    Element::UInt16, Element::UInt8, Element::Int16,  Element::Int16, Element::Int16,
    Element::UInt32, Element::Int16, Element::UInt16, Element::UInt8, Element::UInt8,
};

// The checks run as three full passes over the arrays, so the kind of fault decides which error is
// raised before the argument order does. If x_pos has the wrong length and coins cannot be
// converted, the error is about coins.
PyObject* info_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[INFO_COUNT] = {};
  if (!bind::parse_fastcall(INFO_SIGNATURE, args, nargs, kwnames, slots)) return nullptr;
  ZanvoVecEnvRecord& record = env_record(self);
  // The guard lives until the function returns, so the record stays borrowed while the copy runs
  // without the interpreter lock and other Python threads can call in.
  bind::BorrowGuard borrow = bind::BorrowGuard::shared(record.borrow_flag);
  if (!borrow) return nullptr;

  ArrayArg a[INFO_COUNT];
  for (size_t i = 0; i < INFO_COUNT; ++i) {
    if (!bind::convert_array_into(slots[i], INFO_PARAMS[i], INFO_ELEMENTS[i], 1, Access::Writable, a[i])) {
      return nullptr;
    }
  }
  const vec::KorvaVecEnv& env = record.env;
  for (size_t i = 0; i < INFO_COUNT; ++i) {
    if (!bind::check_lane_count(INFO_PARAMS[i], env.config.num_envs, a[i].count())) return nullptr;
  }
  // A span treats the array as one unbroken run of elements, so the layout has to be accepted
  // before the spans below are taken.
  for (size_t i = 0; i < INFO_COUNT; ++i) {
    if (!bind::check_layout(a[i], INFO_PARAMS[i])) return nullptr;
  }

  // Filled by position: a[i] is the array for INFO_PARAMS[i], and nothing but this order ties a
  // column to its field in the request.
  const vec::InfoRequest request{
      a[0].span<uint16_t>(), a[1].span<uint8_t>(), a[2].span<int16_t>(),  a[3].span<int16_t>(),
      a[4].span<int16_t>(),  a[5].span<uint32_t>(), a[6].span<int16_t>(), a[7].span<uint16_t>(),
      a[8].span<uint8_t>(),  a[9].span<uint8_t>(),
  };
  // On the calling thread: a copy of n small records gains nothing from the pool.
  bind::run_released(nullptr, [&] { env.copy_info(request); });
  Py_RETURN_NONE;
}

// Shape text of an exact-shape refusal: "<what> shape must be (..), got [..]".
bool check_exact_shape(const ArrayArg& a, std::span<const size_t> expected, const char* what) {
  // The dimension counts are compared first, so the loop never reads a dimension the array lacks.
  // With (8, 3) expected, (8, 4) fails at d = 1, and a three-dimensional array fails before the
  // loop is entered.
  bool same = a.ndim() == expected.size();
  for (size_t d = 0; same && d < expected.size(); ++d) same = a.shape(d) == expected[d];
  if (same) return true;
  // Cut to the array's own ndim, so the message lists the dimensions it was given and not the
  // expected number of them.
  const std::span<const size_t> given(a.shape().data(), a.ndim());
  return bind::raise(PyExc_ValueError, std::string(what) + " shape must be " + bind::shape_tuple_text(expected) +
                                           ", got " + bind::shape_list_text(given));
}

// -- extra_info_into --

constexpr const char* OUTPUT_PARAMS[] = {"output"};
const bind::Signature EXTRA_SIGNATURE = bind::signature("_ZanvoVecEnv.extra_info_into()", OUTPUT_PARAMS);

PyObject* extra_info_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1] = {};
  if (!bind::parse_fastcall(EXTRA_SIGNATURE, args, nargs, kwnames, slots)) return nullptr;
  ZanvoVecEnvRecord& record = env_record(self);
  bind::BorrowGuard borrow = bind::BorrowGuard::shared(record.borrow_flag);
  if (!borrow) return nullptr;

  ArrayArg output;
  if (!bind::convert_array_into(slots[0], "output", Element::Int64, 2, Access::Writable, output)) return nullptr;
  const vec::KorvaVecEnv& env = record.env;
  // One row per lane. The width belongs to the environment, so the caller must size the array for
  // this instance.
  const size_t expected[2] = {env.config.num_envs, env.extra_info_width};
  if (!check_exact_shape(output, expected, "extra info output")) return nullptr;
  if (!bind::check_layout(output, "output", "extra info output must be C-contiguous")) return nullptr;

  const std::span<int64_t> out = output.span<int64_t>();
  // This is the one output method that hands its work to record.pool(). The other three pass
  // nullptr and copy on the calling thread.
  bind::run_released(record.pool(), [&] { env.fill_extra_info(out); });
  Py_RETURN_NONE;
}

// -- ram_into --

const bind::Signature RAM_SIGNATURE = bind::signature("_ZanvoVecEnv.ram_into()", OUTPUT_PARAMS);

PyObject* ram_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1] = {};
  if (!bind::parse_fastcall(RAM_SIGNATURE, args, nargs, kwnames, slots)) return nullptr;
  ZanvoVecEnvRecord& record = env_record(self);
  bind::BorrowGuard borrow = bind::BorrowGuard::shared(record.borrow_flag);
  if (!borrow) return nullptr;

  ArrayArg output;
  if (!bind::convert_array_into(slots[0], "output", Element::UInt8, 2, Access::Writable, output)) return nullptr;
  const vec::KorvaVecEnv& env = record.env;
  // The exact shape is what bounds the raw memcpy below, which does no checking of its own.
  const size_t expected[2] = {env.config.num_envs, nes::RAM_SIZE};
  if (!check_exact_shape(output, expected, "RAM output")) return nullptr;
  if (!bind::check_layout(output, "output", "RAM output must be C-contiguous")) return nullptr;

  uint8_t* out = output.span<uint8_t>().data();
  bind::run_released(nullptr, [&] {
    // Lane i fills row i: lane 2 covers bytes 2 * RAM_SIZE up to, but not including, 3 * RAM_SIZE.
    // The array was checked against config.num_envs while the loop runs over env.lanes, so the two
    // counts must stay equal.
    for (size_t i = 0; i < env.lanes.size(); ++i) {
      std::memcpy(out + i * nes::RAM_SIZE, env.lanes[i].core.ram.data(), nes::RAM_SIZE);
    }
  });
  Py_RETURN_NONE;
}

// -- rgb_frames_into --

constexpr size_t PLANE = vec::GRAY_FRAME_BYTES;  // bytes of one colour plane

// Planar R, G, B planes of `pixels` bytes each -> interleaved RGB triples.
void interleave_scalar(const uint8_t* r, const uint8_t* g, const uint8_t* b, uint8_t* out, size_t pixels) {
  // Pixel 5, for example, lands in output bytes 15, 16 and 17. A count of zero writes nothing,
  // which the SSSE3 routine relies on when no pixels are left over.
  for (size_t p = 0; p < pixels; ++p) {
    out[3 * p] = r[p];
    out[3 * p + 1] = g[p];
    out[3 * p + 2] = b[p];
  }
}

#ifdef ZANVO_HAVE_X86
// Sixteen pixels per round: three byte shuffles place each plane's bytes at
// their positions in each 16-byte third of the 48 output bytes.
__attribute__((target("ssse3"))) void interleave_ssse3(const uint8_t* r, const uint8_t* g, const uint8_t* b,
                                                       uint8_t* out, size_t pixels) {
  // Output byte k of third t comes from pixel (16 t + k) / 3, channel (16 t + k) % 3.
  // -1 (0x80) leaves a zero byte for the other planes to fill.
  const __m128i r0 = _mm_setr_epi8(0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1, 5);
  const __m128i g0 = _mm_setr_epi8(-1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1);
  const __m128i b0 = _mm_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1);
  // Second third, t = 1. Byte 2 of it is output byte 18, which is pixel 6, channel 0, hence the 6
  // at position 2 of r1. Within each third, every position is claimed by exactly one of the three
  // masks, so OR can merge the shuffled planes without mixing values.
  const __m128i r1 = _mm_setr_epi8(-1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10, -1);
  const __m128i g1 = _mm_setr_epi8(5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10);
  const __m128i b1 = _mm_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1);
  // Last third, t = 2. It starts at output byte 32, which is pixel 10, channel 2, so b2 begins
  // with 10. It ends at byte 47 with the blue of pixel 15.
  const __m128i r2 = _mm_setr_epi8(-1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1, -1);
  const __m128i g2 = _mm_setr_epi8(-1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1);
  const __m128i b2 = _mm_setr_epi8(10, -1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15);
  size_t p = 0;
  // The bound keeps the 16-byte loads inside each plane and the 48-byte store inside the output.
  // With 40 pixels, rounds run at p = 0 and p = 16, then 8 pixels remain for the scalar loop.
  for (; p + 16 <= pixels; p += 16) {
    // Unaligned loads and stores are used because neither the planes nor the caller's array is
    // checked for 16-byte alignment.
    const __m128i vr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + p));
    const __m128i vg = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g + p));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + p));
    __m128i* o = reinterpret_cast<__m128i*>(out + 3 * p);
    _mm_storeu_si128(o, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(vr, r0), _mm_shuffle_epi8(vg, g0)),
                                     _mm_shuffle_epi8(vb, b0)));
    _mm_storeu_si128(o + 1, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(vr, r1), _mm_shuffle_epi8(vg, g1)),
                                         _mm_shuffle_epi8(vb, b1)));
    _mm_storeu_si128(o + 2, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(vr, r2), _mm_shuffle_epi8(vg, g2)),
                                         _mm_shuffle_epi8(vb, b2)));
  }
  interleave_scalar(r + p, g + p, b + p, out + 3 * p, pixels - p);
}

// Probed once, during static initialisation, and only read afterwards. The SSSE3 routine must not
// be entered when this is false, since its instructions would fault on such a CPU.
const bool HAVE_SSSE3 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3") != 0;
}();
#endif

// The input holds the whole R plane, then G, then B, each PLANE bytes long, and the output takes 3
// * PLANE bytes. Both routes produce the same bytes.
void interleave_frame(const uint8_t* planar, uint8_t* out) {
#ifdef ZANVO_HAVE_X86
  if (HAVE_SSSE3) {
    interleave_ssse3(planar, planar + PLANE, planar + 2 * PLANE, out, PLANE);
    return;
  }
#endif
  interleave_scalar(planar, planar + PLANE, planar + 2 * PLANE, out, PLANE);
}

constexpr const char* FRAMES_PARAMS[] = {"frames"};
const bind::Signature FRAMES_SIGNATURE = bind::signature("_ZanvoVecEnv.rgb_frames_into()", FRAMES_PARAMS);

PyObject* rgb_frames_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1] = {};
  if (!bind::parse_fastcall(FRAMES_SIGNATURE, args, nargs, kwnames, slots)) return nullptr;
  ZanvoVecEnvRecord& record = env_record(self);
  // Exclusive, unlike the other output methods: enable_rgb_capture changes the environment, so no
  // other borrow may be active at the same time.
  bind::BorrowGuard borrow = bind::BorrowGuard::exclusive(record.borrow_flag);
  if (!borrow) return nullptr;

  ArrayArg frames;
  if (!bind::convert_array_into(slots[0], "frames", Element::UInt8, 4, Access::Writable, frames)) return nullptr;
  vec::KorvaVecEnv& env = record.env;
  const size_t expected[4] = {env.config.num_envs, vec::VISIBLE_H, vec::VISIBLE_W, 3};
  if (!check_exact_shape(frames, expected, "frames")) return nullptr;
  if (!bind::check_layout(frames, "frames")) return nullptr;

  uint8_t* out = frames.span<uint8_t>().data();
  // Serially on the calling thread, the first call's capture set-up included.
  bind::run_released(nullptr, [&] {
    env.enable_rgb_capture();  // the first call only: grows the buffers and draws every lane
    // interleave_frame writes 3 * PLANE bytes for each lane, so RGB_FRAME_BYTES must equal that
    // for the frames to sit back to back. The capture has to be enabled before capture_frame is
    // read.
    for (size_t i = 0; i < env.lanes.size(); ++i) {
      interleave_frame(env.capture_frame(i), out + i * vec::RGB_FRAME_BYTES);
    }
  });
  Py_RETURN_NONE;
}

}  // namespace

PyObject* zanvo_info_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return bind::boundary([&] { return info_into(self, args, nargs, kwnames); });
}

PyObject* zanvo_extra_info_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return bind::boundary([&] { return extra_info_into(self, args, nargs, kwnames); });
}

PyObject* zanvo_ram_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return bind::boundary([&] { return ram_into(self, args, nargs, kwnames); });
}

PyObject* zanvo_rgb_frames_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return bind::boundary([&] { return rgb_frames_into(self, args, nargs, kwnames); });
}

}  // namespace pyapi
