module ndfs/bench/gopeer

go 1.19
