#pragma once

#include <algorithm>
#include <vector>

// The middle of several timings: machines here are shared, one run says little.
inline double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}
