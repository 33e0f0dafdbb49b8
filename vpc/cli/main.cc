// vpc: runs DOS programs in the virtual PC.
int main() { return 0; }
