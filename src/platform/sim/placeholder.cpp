// The simulation backend lives here.
