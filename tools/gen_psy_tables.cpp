// Generates the table files of the psychoacoustic models from published
// formulas: critical band boundaries (2cbN), threshold entries (2thN) and
// per-line thresholds in quiet as energies (absthr_N).
//
//   gen_psy_tables <outdir>
//
// The unit tests compile this file with QUAVREL_PSY_TABLES_NO_MAIN to check
// that the committed tables are exactly what it writes.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace quavrel::psytables {

struct TableText {
    std::string name;
    std::string text;
};

// Critical band rate in Bark (Zwicker and Terhardt).
double bark(double f) {
    return 13.0 * std::atan(0.00076 * f) + 3.5 * std::atan((f / 7500.0) * (f / 7500.0));
}

// Threshold in quiet in dB (Terhardt); on model 1's level scale as it stands.
double ath_db(double f) {
    const double k = f / 1000.0;
    return 3.64 * std::pow(k, -0.8) - 6.5 * std::exp(-0.6 * (k - 3.3) * (k - 3.3)) +
           0.001 * k * k * k * k;
}

namespace {

constexpr int kLines = 512;  // FFT lines 0..511; line 512 closes the last band
// Model 2's energy unit over model 1's: 0.375 * 1024^2.
constexpr double kModel2Scale = 393216.0;
// Near 24 kHz the formula passes 330 dB, beyond single precision as an
// energy; capped so that model 2's sums of 17 line thresholds stay finite.
constexpr double kAthCapDb = 250.0;

std::string line_of(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string line_of(const char* fmt, ...) {
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// Model 1 tables, by the digit of their names.
struct Model1Rate {
    int digit;
    double rate;
    int top_line;  // the top of the highest subband any allocation table codes
};
constexpr Model1Rate kModel1Rates[] = {
    {0, 44100.0, 480}, {1, 48000.0, 432}, {2, 32000.0, 480},
    {4, 22050.0, 480}, {5, 24000.0, 480}, {6, 16000.0, 480},
};

// Model 2 tables: absthr_0 32 kHz, absthr_1 44.1 kHz, absthr_2 48 kHz.
constexpr double kModel2Rates[] = {32000.0, 44100.0, 48000.0};

std::string critical_bands(double rate) {
    const double df = rate / 1024.0;
    std::vector<int> bounds{0};
    for (int b = 1;; ++b) {
        int k = 0;
        while (k < kLines && bark(k * df) < b) ++k;
        if (k >= kLines) break;
        if (k > bounds.back()) bounds.push_back(k);
    }
    bounds.push_back(kLines);

    std::string text = line_of("%d\n", static_cast<int>(bounds.size()));
    for (size_t i = 0; i < bounds.size(); ++i) text += line_of("%d %d\n", static_cast<int>(i), bounds[i]);
    return text;
}

// Every line up to 48, then every 2nd to 96, every 4th to 192, every 8th above.
std::string threshold_entries(double rate, int top_line) {
    const double df = rate / 1024.0;
    std::vector<int> lines;
    for (int k = 1; k <= 48; ++k) lines.push_back(k);
    for (int k = 50; k <= 96; k += 2) lines.push_back(k);
    for (int k = 100; k <= 192; k += 4) lines.push_back(k);
    for (int k = 200; k <= top_line; k += 8) lines.push_back(k);

    std::string text = line_of("%d\n", static_cast<int>(lines.size()) + 1);
    for (size_t i = 0; i < lines.size(); ++i) {
        const double f = lines[i] * df;
        text += line_of("%d %d %.6f %.4f\n", static_cast<int>(i) + 1, lines[i], bark(f), ath_db(f));
    }
    return text;
}

std::string line_thresholds(int number, double rate) {
    const double df = rate / 1024.0;
    std::string text = line_of("table %d\n", number);
    for (int k = 0; k <= kLines; ++k) {
        const double f = (k == 0 ? 1 : k) * df;  // line 0 takes line 1's value
        const double db = std::fmin(ath_db(f), kAthCapDb);
        text += line_of("%.7e\n", std::pow(10.0, db / 10.0) * kModel2Scale);
    }
    return text;
}

}  // namespace

std::vector<TableText> generate() {
    std::vector<TableText> out;
    for (const Model1Rate& r : kModel1Rates) {
        const char d = static_cast<char>('0' + r.digit);
        out.push_back({std::string("2cb") + d, critical_bands(r.rate)});
        out.push_back({std::string("2th") + d, threshold_entries(r.rate, r.top_line)});
    }
    for (int n = 0; n < 3; ++n)
        out.push_back({std::string("absthr_") + static_cast<char>('0' + n), line_thresholds(n, kModel2Rates[n])});
    return out;
}

}  // namespace quavrel::psytables

#ifndef QUAVREL_PSY_TABLES_NO_MAIN
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <outdir>\n", argv[0]);
        return 1;
    }
    for (const auto& t : quavrel::psytables::generate()) {
        const std::string path = std::string(argv[1]) + "/" + t.name;
        std::FILE* f = std::fopen(path.c_str(), "wb");
        bool ok = f != nullptr;
        if (f) {
            ok = std::fwrite(t.text.data(), 1, t.text.size(), f) == t.text.size();
            ok = std::fclose(f) == 0 && ok;
        }
        if (!ok) {
            std::fprintf(stderr, "gen_psy_tables: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
#endif
