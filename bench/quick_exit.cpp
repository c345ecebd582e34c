// SPDX-License-Identifier: MIT
// The program the launch benchmark starts: it ends at once.
int main()
{
    return 0;
}
