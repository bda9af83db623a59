// Feed dates read per second, for the layouts met most in feeds and for the slow paths (a
// local zone abbreviation, a zone name from the time-zone database, text that is no date and
// so runs through every layout).
#include <benchmark/benchmark.h>

#include "feeds/date_reader.h"

namespace {

void readDate(benchmark::State& state, const char* text) {
  for (auto _ : state) benchmark::DoNotOptimize(feeds::parseFeedDate(text));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(readDate, rfc1123_gmt, "Mon, 02 Jan 2006 15:04:05 GMT");
BENCHMARK_CAPTURE(readDate, rfc1123_offset, "Mon, 02 Jan 2006 15:04:05 -0700");
BENCHMARK_CAPTURE(readDate, rfc822_no_weekday, "2 Jan 06 15:04 +0100");
BENCHMARK_CAPTURE(readDate, rfc3339_z, "2006-01-02T15:04:05Z");
BENCHMARK_CAPTURE(readDate, rfc3339_fraction_offset, "2006-01-02T15:04:05.123456+01:00");
BENCHMARK_CAPTURE(readDate, date_only, "2006-01-02");
BENCHMARK_CAPTURE(readDate, month_first_numeric, "12/25/2021 10:30");
BENCHMARK_CAPTURE(readDate, local_abbreviation, "Mon, 02 Jan 2006 15:04:05 EST");
BENCHMARK_CAPTURE(readDate, zone_name, "Mon, 02 Jan 2006 15:04:05 Europe/Paris");
BENCHMARK_CAPTURE(readDate, no_date, "sometime last week");

}  // namespace

BENCHMARK_MAIN();
