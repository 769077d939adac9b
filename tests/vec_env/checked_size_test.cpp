// Size arithmetic that cannot wrap, the size checks of a configuration, and
// construction refusing a configuration whose sizes were not checked.
#include <gtest/gtest.h>

#include <limits>

#include "checked_size.h"
#include "env_config.h"
#include "env_fixture.h"
#include "internal_defect.h"

namespace {

constexpr uint64_t MAX = vec::MAX_ARRAY_BYTES;
constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();

TEST(CheckedSize, ProductsAndSumsStopAtTheLargestArray) {
  struct Case {
    std::initializer_list<uint64_t> factors;
    std::optional<uint64_t> product;
  };
  const Case cases[] = {
      {{}, 1},
      {{MAX}, MAX},
      {{MAX / 49, 7, 7}, MAX},              // exactly at the limit
      {{MAX / 49 + 1, 7, 7}, std::nullopt},  // one step past it
      {{MAX + 1}, std::nullopt},
      {{U64_MAX, U64_MAX}, std::nullopt},    // wraps to 1 without the check
      {{(U64_MAX / 3) + 1, 3}, std::nullopt},  // wraps to 2
      {{U64_MAX, 0}, 0},                     // a zero factor wins wherever it stands
      {{0, U64_MAX, U64_MAX}, 0},
      {{2, 2, 2}, 8},
  };
  for (const Case& c : cases) EXPECT_EQ(vec::size_product(c.factors), c.product);
  EXPECT_EQ(vec::size_sum(MAX - 1, 1), MAX);
  EXPECT_EQ(vec::size_sum(MAX, 1), std::nullopt);
  EXPECT_EQ(vec::size_sum(U64_MAX, 2), std::nullopt);  // wraps to 1 without the check
}

TEST(CheckedSize, ConfigurationSizesAndTheirRefusals) {
  vec::EnvConfig c = env_fixture::small_config(2);
  c.frame_stack = (U64_MAX / 3) + 1;  // x 3 planes x 84 x 84 would wrap
  c.grayscale = false;
  ASSERT_TRUE(c.size_error(0).has_value());
  EXPECT_EQ(*c.size_error(0),
            "one lane's observation of frame_stack (6148914691236517206) x 3 planes x resize_height (84) x "
            "resize_width (84) bytes does not fit in an array (at most 9223372036854775807 bytes)");
  EXPECT_THROW(c.lane_obs_len(), vec::InternalDefect);
  EXPECT_THROW(c.stack_planes(), vec::InternalDefect);
  // ...and construction does not build lanes around sizes that do not fit.
  EXPECT_THROW(env_fixture::make_env(c), vec::InternalDefect);

  c.frame_stack = MAX / (3 * 84 * 84 * 2);  // two lanes fit, three do not
  EXPECT_EQ(c.size_error(0), std::nullopt);
  EXPECT_EQ(c.obs_array_len(), 2 * c.lane_obs_len());
  c.num_envs = 3;
  ASSERT_TRUE(c.size_error(0).has_value());
  EXPECT_EQ(c.size_error(0)->rfind("the observation array of num_envs (3) x frame_stack", 0), 0u);
  EXPECT_THROW(c.obs_array_len(), vec::InternalDefect);

  c = env_fixture::small_config(2);
  c.num_envs = MAX / vec::RGB_FRAME_BYTES + 1;
  ASSERT_TRUE(c.size_error(0).has_value());
  EXPECT_EQ(c.size_error(0)->rfind("the colour frame array of num_envs (", 0), 0u);
  c.num_envs = MAX / vec::RGB_FRAME_BYTES;
  EXPECT_EQ(c.size_error(37), std::nullopt);
}

}  // namespace
