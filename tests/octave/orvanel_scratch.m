function [folder, cleanup] = orvanel_scratch()
% Makes a fresh temporary folder, makes it the current folder and returns
% an onCleanup that returns to the previous folder and deletes it. Each
% test works in its own, since every call of Orvanel writes
% specular_free.ppm into the current folder.
  folder = tempname();
  [ok, msg] = mkdir(folder);
  if ~ok
    error('orvanel_test:scratch', 'cannot create %s: %s', folder, msg);
  end
  previous = pwd();
  cd(folder);
  cleanup = onCleanup(@() leave(previous, folder));
end

function leave(previous, folder)
  cd(previous);
  confirm_recursive_rmdir(false, 'local');
  rmdir(folder, 's');
end
