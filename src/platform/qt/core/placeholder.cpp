// Qt Core services live here.
