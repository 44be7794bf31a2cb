/*
 * Turns a table of measured rates into the time a sort of a given size takes. read_processor_rates
 * parses and checks the text file; the modelled_ functions interpolate between its points and
 * divide the number of comparisons by the rate found. They rely on what the reader enforces: at
 * least one rate, and points in strictly ascending order. With BUCKET_SORT_COST_MODEL defined,
 * sort_on_modelled_clock runs the real sort off the simulated clock and then charges it the
 * modelled time.
 */
#include "sort_cost.h"

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifdef BUCKET_SORT_COST_MODEL
#include <simgrid/host.h>
#include <smpi/smpi.h>
#include <xbt/dynar.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#endif

namespace {

[[noreturn]] void wrong(const std::string& path, int line, const std::string& what) {
    throw std::runtime_error(path + ":" + std::to_string(line) + ": " + what);
}

// Adds `at value` from the rest of a line, after the points already read.
void read_point(std::istringstream& fields, const std::string& path, int line,
                std::vector<ProcessorRates::Point>& points, const char* what) {
    ProcessorRates::Point point{};
    std::string extra;
    // Reading a further field has to fail: "rate 100 2.5 x" is rejected, not cut short.
    if (!(fields >> point.at >> point.value) || (fields >> extra))
        wrong(path, line, std::string("wants '") + what + "'");
    // Written as !(value > 0) so that NaN is rejected too. Sizes of at least 1 keep the logarithms
    // of the rate lookup defined.
    if (point.at < 1 || !(point.value > 0) || !std::isfinite(point.value))
        wrong(path, line, std::string(what) + ": both must be above 0");
    // Equal neighbours are refused as well, since interpolation divides by the distance between
    // them.
    if (!points.empty() && point.at <= points.back().at)
        wrong(path, line, std::string(what) + ": not above the line before's " +
                              std::to_string(points.back().at));
    points.push_back(point);
}

std::string rest_of(std::istringstream& fields) {
    // A key with nothing after it yields an empty text, not an error.
    std::string text;
    std::getline(fields >> std::ws, text);
    return text;
}

double share_of(const std::vector<ProcessorRates::Point>& shares, int sharers) {
    if (shares.empty() || sharers <= shares[0].at) return shares.empty() ? 1.0 : shares[0].value;
    for (std::size_t k = 1; k < shares.size(); ++k)
        if (sharers <= shares[k].at) {
            // With shares 1.0 at 1 core and 0.7 at 4, two sharers lie a third of the way along and
            // get 0.9.
            const double along = static_cast<double>(sharers - shares[k - 1].at) /
                                 (shares[k].at - shares[k - 1].at);
            return shares[k - 1].value + along * (shares[k].value - shares[k - 1].value);
        }
    return shares.back().value;
}

double alone_comparisons_per_ns(const std::vector<ProcessorRates::Point>& rates, int count) {
    if (count <= rates[0].at) return rates[0].value;
    for (std::size_t k = 1; k < rates.size(); ++k)
        if (count <= rates[k].at) {
            // Position is measured in ratios of size, not differences: between 100 values at rate
            // 2 and 10000 at rate 4, a count of 1000 is halfway and gets 3.
            const double along = std::log(static_cast<double>(count) / rates[k - 1].at) /
                                 std::log(static_cast<double>(rates[k].at) / rates[k - 1].at);
            return rates[k - 1].value + along * (rates[k].value - rates[k - 1].value);
        }
    return rates.back().value;
}

}  // namespace

std::string processor_file(const std::string& name_or_path) {
    const std::string suffix = ".txt";
    // The size test comes first so that the unsigned subtraction below cannot wrap on a short
    // name.
    const bool is_path = name_or_path.find('/') != std::string::npos ||
                         (name_or_path.size() > suffix.size() &&
                          name_or_path.compare(name_or_path.size() - suffix.size(),
                                               suffix.size(), suffix) == 0);
    if (is_path) return name_or_path;
    return std::string(BUCKET_SORT_PROCESSORS_DIR) + "/" + name_or_path + suffix;
}

ProcessorRates read_processor_rates(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error(path + ": cannot be read (no such processor file?)");
    ProcessorRates rates;
    std::string text;
    int line = 0;
    while (std::getline(in, text)) {
        ++line;
        // Without a '#', find returns npos and substr keeps the whole line. Blank and comment
        // lines are skipped below but still counted, so error messages give the file's own line
        // numbers.
        std::istringstream fields(text.substr(0, text.find('#')));
        std::string key;
        if (!(fields >> key)) continue;
        if (key == "rate")
            read_point(fields, path, line, rates.rates, "rate VALUES COMPARISONS_PER_NS");
        else if (key == "share")
            read_point(fields, path, line, rates.shares, "share CORES SHARE");
        else if (key == "processor")
            rates.processor = rest_of(fields);
        else if (key == "kernel")
            rates.kernel = rest_of(fields);
        else
            wrong(path, line, "'" + key + "' is none of processor, kernel, rate, share");
    }
    // getline stops at a read error just as it does at the end of the file; this keeps a table cut
    // short from passing as complete.
    if (in.bad()) throw std::runtime_error(path + ": read failed");
    if (rates.rates.empty()) throw std::runtime_error(path + ": no 'rate' line");
    return rates;
}

double modelled_comparisons_per_ns(const ProcessorRates& rates, int count, int sharers) {
    return alone_comparisons_per_ns(rates.rates, count) * share_of(rates.shares, sharers);
}

double modelled_sort_seconds(const ProcessorRates& rates, int count, int sharers) {
    // The conversion comes before the product, which would overflow int: 100000 values make about
    // 5e9 comparisons. A count of 0 or 1 costs nothing.
    const double comparisons = static_cast<double>(count) * (count - 1) / 2;
    return comparisons / modelled_comparisons_per_ns(rates, count, sharers) * 1e-9;
}

#ifdef BUCKET_SORT_COST_MODEL
namespace {

// Read by each rank once (SMPI gives every rank its own copy of the globals).
const ProcessorRates& modelled_processor() {
    // The first call reads the file and later ones reuse the result, so a bad setting shows up at
    // the first sort that is charged.
    static const ProcessorRates rates = [] {
        const char* named = std::getenv("BUCKET_SORT_PROCESSOR");
        try {
            if (named == nullptr || *named == '\0')
                throw std::runtime_error(
                    "BUCKET_SORT_PROCESSOR is not set: name a processor of processors/ "
                    "or a processor file");
            return read_processor_rates(processor_file(named));
        } catch (const std::exception& error) {
            std::fprintf(stderr, "bucket_sort: the sort's cost: %s\n", error.what());
            // _Exit does not flush stdio buffers, so the message is pushed out first.
            std::fflush(stderr);
            // The whole simulation, with a status smpirun passes on (its
            // MPI_Abort ends the ranks but exits 0).
            std::_Exit(2);
        }
    }();
    return rates;
}

// The cores of this simulated host that sort at once: one per rank placed on
// it, as the ranks' equal buckets are sorted side by side, up to its cores.
int cores_sorting_here() {
    const sg_host_t host = sg_host_self();
    xbt_dynar_t ranks = xbt_dynar_new(sizeof(sg_actor_t), nullptr);
    sg_host_get_actor_list(host, ranks);
    const int placed = static_cast<int>(xbt_dynar_length(ranks));
    xbt_dynar_free(&ranks);
    // Eight ranks on a host of four cores count as 4; the lower bound keeps the result at 1 or
    // more.
    return std::max(1, std::min(placed, sg_host_core_count(host)));
}

}  // namespace

// smpi_bench_end stops host computation from being charged to the simulated clock, and
// smpi_bench_begin resumes it. The sort and the first reading of the processor file must both stay
// between the two, or their real time would be added to the modelled cost.
void sort_on_modelled_clock(int* values, int count, void (*sort)(int*, int)) {
    // In flops of the simulated host, so that no speed setting scales it.
    smpi_bench_end();
    sort(values, count);
    // Seconds times the host's speed gives the flops that take just that long: 0.5 s at 1e9 flops
    // per second is 5e8 flops.
    smpi_execute_flops(modelled_sort_seconds(modelled_processor(), count, cores_sorting_here()) *
                       sg_host_get_speed(sg_host_self()));
    smpi_bench_begin();
}
#endif
