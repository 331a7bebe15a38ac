// Process entry. Replaced by the hook-proxy mode switch.
int main() { return 0; }
